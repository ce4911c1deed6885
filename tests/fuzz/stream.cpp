// Streamed provider answers. The first byte picks the protocol (bit 0: Anthropic-style events
// or OpenAI-style chunks) and the next four give the sizes of the network chunks. The events,
// the folded text and tool calls, and any failure are the same however the body is cut. The
// same body also goes through each provider's event and whole-answer parsers.
#include <string>
#include <vector>

#include "records/json/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-inference/detail/protocol.hpp"
#include "vek-inference/protocol_anthropic.hpp"
#include "vek-inference/protocol_openai.hpp"
#include "vek-inference/stream.hpp"

using namespace vek;
using namespace vek::inference;

namespace {

// One line per call, in order, so a difference in count, order or any field shows up in a plain
// string comparison. A call without an id is written as "-".
std::string tool_calls_text(const std::vector<records::ToolCall>& calls) {
  std::string s;
  for (const auto& c : calls) {
    s += c.id.value_or("-") + "|" + c.name + "|" + json::to_text(json::Value(c.arguments)) + "\n";
  }
  return s;
}

// Flattens an event into a string whose prefix names its kind, so two runs can be compared as
// lists of strings. A Done event carries its own text and tool calls, and these are included too.
std::string event_text(const StreamEvent& e) {
  struct Visit {
    std::string operator()(const TextDelta& d) const { return "text:" + d.text; }
    std::string operator()(const ToolCallStart& d) const {
      return "start:" + std::to_string(d.index) + ":" + d.id.value_or("-") + ":" + d.name;
    }
    std::string operator()(const ToolCallDelta& d) const { return "delta:" + std::to_string(d.index) + ":" + d.arguments; }
    std::string operator()(const Done& d) const { return "done:" + d.text + "\n" + tool_calls_text(d.tool_calls); }
  };
  return std::visit(Visit{}, e);
}

struct Streamed {
  std::vector<std::string> events;
  std::string failure;
  std::string folded;
};

// Feeds the body to a fresh parser and records what comes out. A null `sizes` feeds it in one
// piece; otherwise `sizes` must point to four bytes, which are used in turn.
Streamed stream(bool anthropic, std::string_view body, const uint8_t* sizes) {
  Streamed out;
  EventStreamParser parser = anthropic ? anthropic_stream_parser({}) : openai_stream_parser({});
  ToolCallAccumulator acc;
  std::vector<StreamEvent> events;
  size_t turn = 0;
  while (!body.empty()) {
    // Each piece is 1 to 64 bytes, capped by what is left: a size byte of 200 gives 200 % 64 + 1 =
    // 9. The + 1 keeps a zero byte from stalling the loop.
    size_t n = sizes ? std::min<size_t>(body.size(), sizes[turn++ % 4] % 64 + 1) : body.size();
    auto failed = parser.feed(body.substr(0, n), events);
    body.remove_prefix(n);
    if (failed) {
      out.failure = failed->text();
      fuzz::check(!out.failure.empty(), "a stream failure says why");
      break;
    }
  }
  // The end of the stream is only reported to a parser that has not failed, so the first failure
  // is the one kept.
  if (out.failure.empty())
    if (auto end = parser.finish()) out.failure = end->text();
  for (const auto& e : events) {
    out.events.push_back(event_text(e));
    acc.push_delta(e);
  }
  auto [text, calls] = std::move(acc).finish();
  out.folded = text + "\n" + tool_calls_text(calls);
  return out;
}

// The fuzz input selects an entry by position, so reordering or adding entries changes which
// handler a saved input reaches.
constexpr records::ApiProtocol kProtocols[] = {records::ApiProtocol::open_ai_compat,
                                               records::ApiProtocol::open_ai_responses,
                                               records::ApiProtocol::anthropic, records::ApiProtocol::google,
                                               records::ApiProtocol::azure_open_ai};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One protocol byte and four chunk sizes come before the body, which may be empty.
  if (size < 5) return 0;
  fuzz::AllocationBound bound(size, 256);
  const bool anthropic = data[0] & 1;
  std::string_view body = fuzz::as_text(data + 5, size - 5);
  Streamed whole = stream(anthropic, body, nullptr);
  Streamed cut = stream(anthropic, body, data + 1);
  fuzz::check(cut.failure == whole.failure, "a stream failure does not depend on the chunks", whole.failure);
  // Events and folded text are compared only for streams that ended without a failure.
  if (whole.failure.empty()) {
    fuzz::check(cut.events == whole.events, "stream events do not depend on the chunks");
    fuzz::check(cut.folded == whole.folded, "the folded answer does not depend on the chunks");
  }

  // Bit 0 already chose the stream parser, so the remaining bits choose the handler: a first byte
  // of 7 gives 7 >> 1 = 3, the google entry.
  const ProtocolHandler& handler = protocol_handler(kProtocols[(data[0] >> 1) % std::size(kProtocols)]);
  size_t nl = body.find('\n');
  // The first line of the body serves as the event type and the rest as its payload; without a
  // newline the type is empty and the whole body is the payload.
  std::string_view type = nl == std::string_view::npos ? std::string_view() : body.substr(0, nl);
  std::string_view payload = nl == std::string_view::npos ? body : body.substr(nl + 1);
  ToolCallAccumulator acc;
  for (const auto& e : handler.parse_stream_event(type, payload)) acc.push_delta(e);
  (void)std::move(acc).finish();
  if (auto r = handler.parse_response(body); !r) fuzz::check(!r.error().text().empty(), "a refused answer says why");
  return 0;
}
