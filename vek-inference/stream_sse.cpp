// Block cutting and chunk decoding for server-sent events.
#include "vek-inference/detail/stream_sse.hpp"

#include <cstdint>
#include <cstring>

#include "vek-base/utf8.hpp"

namespace vek::inference {

std::vector<SseEvent> sse_split_lines(std::string_view text) {
  std::vector<SseEvent> out;
  for_each_sse_event(text, [&](std::string_view type, std::string_view data) {
    out.push_back(SseEvent{std::string(type), std::string(data)});
  });
  return out;
}

namespace {

// Length of the sequence a lead byte starts; 0 for a byte that cannot start one.
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Bytes at the end of `s` that begin a character the text does not finish yet.
size_t unfinished_tail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t len = sequence_length(b);
    return len > back ? back : 0;
  }
  return 0;
}

void append_decoded(std::string_view s, std::string& out) {
  if (utf8::is_valid(s))
    out.append(s);
  else
    out += utf8::lossy(s);
}

}  // namespace

void Utf8ChunkDecoder::feed(std::string_view chunk, std::string& out) {
  if (!carry_.empty()) {
    // Complete the held character with as many bytes as it needs.
    size_t need = sequence_length(static_cast<unsigned char>(carry_[0]));
    while (carry_.size() < need && !chunk.empty() &&
           (static_cast<unsigned char>(chunk[0]) & 0xC0) == 0x80) {
      carry_.push_back(chunk[0]);
      chunk.remove_prefix(1);
    }
    if (carry_.size() < need && chunk.empty()) return;  // still unfinished
    append_decoded(carry_, out);
    carry_.clear();
  }
  size_t hold = unfinished_tail(chunk);
  append_decoded(chunk.substr(0, chunk.size() - hold), out);
  carry_.assign(chunk.substr(chunk.size() - hold));
}

void SseBlockBuffer::compact() {
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
}

void SseBlockBuffer::append(std::string_view text) {
  compact();
  buf_.append(text);
}

void SseBlockBuffer::append(Utf8ChunkDecoder& decoder, std::string_view chunk) {
  compact();
  decoder.feed(chunk, buf_);
}

bool SseBlockBuffer::next_block(std::string_view& block) {
  const char* base = buf_.data();
  size_t size = buf_.size();
  size_t i = scan_ < start_ ? start_ : scan_;
  while (i < size) {
    const void* hit = std::memchr(base + i, '\n', size - i);
    if (hit == nullptr) {
      scan_ = size;
      return false;
    }
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - base);
    size_t after;
    if (nl + 1 < size && base[nl + 1] == '\n') {
      after = nl + 2;
    } else if (nl + 2 < size && base[nl + 1] == '\r' && base[nl + 2] == '\n') {
      after = nl + 3;
    } else if (nl + 2 >= size) {
      // The blank line may still be on its way: look here again next time.
      scan_ = nl;
      return false;
    } else {
      i = nl + 1;
      continue;
    }
    size_t end = nl;
    if (end > start_ && base[end - 1] == '\r') --end;
    block = std::string_view(base + start_, end - start_);
    start_ = after;
    scan_ = after;
    return true;
  }
  scan_ = size;
  return false;
}

}  // namespace vek::inference
