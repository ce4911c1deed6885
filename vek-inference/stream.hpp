// The pieces of a streamed generation (`StreamEvent`), the reading of a streamed body into them
// (each protocol's, made by its handler: protocol.hpp), and the folding of pieces back into the
// final text and tool calls. A parser and an accumulator each belong to the one task that reads
// or receives a stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/conversation.hpp"
#include "vek-inference/detail/inference_error.hpp"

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

// How much one streamed body may hold, as a whole body read has its cap.
struct StreamLimits {
  size_t max_pending = 16u << 20;  // bytes without a block end
  size_t max_bytes = 64u << 20;    // the whole body
  size_t max_events = 1u << 20;    // server-sent events
};

// How a protocol reads its streamed bodies: what EventStreamParser runs (each protocol's file
// implements it).
class StreamReading {
 public:
  virtual ~StreamReading() = default;
  virtual std::optional<InferenceError> feed(std::string_view chunk, std::vector<StreamEvent>& out) = 0;
  virtual bool complete() const = 0;
  virtual std::optional<InferenceError> finish() const = 0;
};

// A protocol's reading of one streamed body, without its input or output: network chunks in,
// events out. Made by `ProtocolHandler::stream_parser`. Every protocol decodes UTF-8 across chunk
// boundaries and cuts blocks at blank lines ("\n\n" or "\r\n\r\n") alike, then reads each event
// by its own rules. An error event of the provider, or a body beyond its limits, is a failure:
// `feed` then returns it and the stream must end. Once the provider has marked its answer
// complete the rest of the body is not read.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::unique_ptr<StreamReading> reading) : reading_(std::move(reading)) {}
  // Appends the events of every block that `chunk` completes to `out`.
  std::optional<InferenceError> feed(std::string_view chunk, std::vector<StreamEvent>& out) {
    return reading_->feed(chunk, out);
  }
  // Whether the provider has marked its answer complete; later chunks are ignored.
  bool complete() const { return reading_->complete(); }
  // The failure of a body that ends here: one without a single event of its protocol (a whole
  // JSON answer, an error page) is no answer.
  std::optional<InferenceError> finish() const { return reading_->finish(); }

 private:
  std::unique_ptr<StreamReading> reading_;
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
