// Server-sent-event framing of a streamed provider body: UTF-8 decoding across network chunks,
// cutting the text into blocks at blank lines, and the lines of a block into events. Plain
// values used by one reader at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vek::inference {

// One dispatched event: its type ("message" when the block named none) and its data line.
struct SseEvent {
  std::string event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The events of one block (or any text), in order. Lines end at "\n" or "\r\n"; "data: " and
// "event: " lines set the data and the type (a later line replaces an earlier one), an empty
// line dispatches, anything else is ignored; data left at the end is dispatched too.
std::vector<SseEvent> sse_split_lines(std::string_view text);

// The same without copies: `on_event(type, data)` for each event.
template <class F>
void for_each_sse_event(std::string_view text, F&& on_event) {
  std::string_view type;
  std::string_view data;
  bool have_data = false;
  auto dispatch = [&] {
    if (have_data && !data.empty()) {
      on_event(type.empty() ? std::string_view("message") : type, data);
      type = {};
      data = {};
    }
    have_data = false;
  };
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!last) dispatch();
    } else if (line.starts_with("data: ")) {
      data = line.substr(6);
      have_data = true;
    } else if (line.starts_with("event: ")) {
      type = line.substr(7);
    }
    if (last) break;
    pos = nl + 1;
  }
  dispatch();
}

// Decodes network chunks as UTF-8, holding back a character that a chunk boundary splits until
// the next chunk completes it; invalid bytes become U+FFFD.
class Utf8ChunkDecoder {
 public:
  // Appends the decoded text of `chunk` to `out`.
  void feed(std::string_view chunk, std::string& out);

 private:
  std::string carry_;  // at most 3 bytes of an unfinished character
};

// The blocks of a stream: text is added as it arrives and each block is handed out once the
// blank line that closes it ("\n\n", also "\r\n\r\n") has arrived, without that line end.
class SseBlockBuffer {
 public:
  void append(std::string_view text);
  // Decodes `chunk` straight into the buffer.
  void append(Utf8ChunkDecoder& decoder, std::string_view chunk);
  // The next complete block, valid until the next call; false when none is complete.
  bool next_block(std::string_view& block);
  // Text not yet closed by a blank line.
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }

 private:
  void compact();

  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t scan_ = 0;   // bytes before this hold no block end
};

}  // namespace vek::inference
