// The pieces of a streamed generation (`StreamEvent`), the parsers that turn one OpenAI-style
// chunk or one Anthropic-style event into them, and the folding of pieces back into the final
// text and tool calls. Parsers are pure functions, safe from any thread; an accumulator belongs
// to the one task that receives a stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/conversation.hpp"
#include "vek-inference/inference_error.hpp"
#include "vek-inference/stream_sse.hpp"

namespace vek::inference {

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolCallStart {
  std::string name;
  std::optional<std::string> id;
  uint64_t index = 0;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallDelta {
  std::string arguments;
  uint64_t index = 0;
  bool operator==(const ToolCallDelta&) const = default;
};
struct Done {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
};

using StreamEvent = std::variant<TextDelta, ToolCallStart, ToolCallDelta, Done>;

// The events of one data line ("data: " and its payload) of an OpenAI-style stream.
std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line);
// The same, appending to `out` (the reader's path, which avoids a vector per event).
void parse_openai_stream_chunk(std::string_view line, std::vector<StreamEvent>& out);
// The same for the payload after "data: " (what the stream reader holds).
void parse_openai_stream_payload(std::string_view payload, std::vector<StreamEvent>& out);

// The events of one Anthropic-style event of type `event_type`.
std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event_type, std::string_view data);
void parse_anthropic_stream_event(std::string_view event_type, std::string_view data, std::vector<StreamEvent>& out);

namespace detail {
// The layout of the last plain text chunk or event of a stream: the text before and after its
// text string.
struct TextShape {
  bool valid = false;
  std::string prefix, suffix;
};
// `shape`: the reader's memory of its stream, whose text is well-formed UTF-8; null elsewhere.
void parse_openai_payload(std::string_view payload, TextShape* shape, std::vector<StreamEvent>& out);
void parse_anthropic_event(std::string_view event_type, std::string_view data, TextShape* shape,
                           std::vector<StreamEvent>& out);
}  // namespace detail

// How much one streamed body may hold, as a whole body read has its cap.
struct StreamLimits {
  size_t max_pending = 16u << 20;  // bytes without a block end
  size_t max_bytes = 64u << 20;    // the whole body
  size_t max_events = 1u << 20;    // server-sent events
};

// The reader's parsing of a streamed body, without its input or output: network chunks in,
// events out. Decodes UTF-8 across chunk boundaries, cuts blocks at blank lines ("\n\n" or
// "\r\n\r\n"), skips "[DONE]" and parses each event by the protocol. An error event of the
// provider, or a body beyond `limits`, is a failure: `feed` then returns it and the stream must
// end. Once the provider has marked its answer complete ("[DONE]", "message_stop") the rest of
// the body is not read.
class EventStreamParser {
 public:
  explicit EventStreamParser(bool anthropic, StreamLimits limits = {}) : anthropic_(anthropic), limits_(limits) {}
  // Appends the events of every block that `chunk` completes to `out`.
  std::optional<InferenceError> feed(std::string_view chunk, std::vector<StreamEvent>& out);
  // Whether the provider has marked its answer complete; later chunks are ignored.
  bool complete() const { return complete_; }
  // The failure of a body that ends here: one without a single event of its protocol (a whole
  // JSON answer, an error page) is no answer.
  std::optional<InferenceError> finish() const;

 private:
  bool protocol_event(std::string_view type, std::string_view data, size_t events_before, size_t events_after) const;

  bool anthropic_;
  StreamLimits limits_;
  size_t bytes_ = 0;
  size_t events_ = 0;
  bool seen_ = false;  // an event of the protocol came
  bool complete_ = false;
  Utf8ChunkDecoder decoder_;
  SseBlockBuffer blocks_;
  detail::TextShape shape_;
};

// Folds the events of one stream into its text and tool calls.
class ToolCallAccumulator {
 public:
  void push_delta(const StreamEvent& event);
  // The text and the tool calls of every started position, in ascending position order.
  std::pair<std::string, std::vector<records::ToolCall>> finish() &&;

 private:
  std::string text_;
  std::map<uint64_t, std::string> names_;
  std::map<uint64_t, std::string> arguments_;
  std::map<uint64_t, std::string> ids_;
};

}  // namespace vek::inference
