// Server-sent-event framing: the first four bytes give the sizes of the network chunks the rest
// arrives in. Decoded text is UTF-8 and the same however the body is cut; the blocks handed out
// and the text left pending are the same too; both event splitters agree.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/stream_sse.hpp"

using namespace vek;
using namespace vek::inference;

namespace {

struct Framed {
  std::string decoded;
  std::vector<std::string> blocks;
  std::string pending;
};

Framed frame(std::string_view body, const uint8_t sizes[4]) {
  Framed out;
  Utf8ChunkDecoder decoder;
  Utf8ChunkDecoder buffer_decoder;
  SseBlockBuffer buffer;
  size_t turn = 0;
  while (!body.empty()) {
    size_t n = sizes ? std::min<size_t>(body.size(), sizes[turn++ % 4] % 64 + 1) : body.size();
    decoder.feed(body.substr(0, n), out.decoded);
    buffer.append(buffer_decoder, body.substr(0, n));
    std::string_view block;
    while (buffer.next_block(block)) out.blocks.emplace_back(block);
    body.remove_prefix(n);
  }
  out.pending = std::string(buffer.pending());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  fuzz::AllocationBound bound(size);
  std::string_view body = fuzz::as_text(data + 4, size - 4);
  Framed whole = frame(body, nullptr);
  Framed cut = frame(body, data);
  fuzz::check(utf8::is_valid(whole.decoded), "decoded text is UTF-8");
  fuzz::check(cut.decoded == whole.decoded, "decoded text does not depend on the chunks");
  fuzz::check(cut.blocks == whole.blocks, "blocks do not depend on the chunks");
  fuzz::check(cut.pending == whole.pending, "pending text does not depend on the chunks");

  std::vector<SseEvent> streamed;
  for_each_sse_event(body, [&](std::string_view type, std::string_view d) {
    streamed.push_back(SseEvent{std::string(type), std::string(d)});
  });
  fuzz::check(streamed == sse_split_lines(body), "both event splitters agree");
  for (const auto& e : streamed) fuzz::check(!e.data.empty() && !e.event.empty(), "an event has a type and data");
  return 0;
}
