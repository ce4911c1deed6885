// The reading of a streamed body that every protocol shares: UTF-8 decoded across network
// chunks, blocks cut at blank lines, server-sent events read from each block, the body's
// limits and the end of the answer. A protocol supplies how it reads one event; the framing
// calls it directly, not through a virtual call per event. Internal to the protocol files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/detail/stream_sse.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference::detail {

// What one event says of its stream besides the pieces it gives.
enum class EventStep {
  more,
  complete,  // the provider marked its answer complete
  failed,    // the provider's error report, the event's data its text
};

// `Events`, a protocol's reading of one event, offers
//   EventStep read(std::string_view type, std::string_view data, std::vector<StreamEvent>& out);
//   static bool of_protocol(std::string_view type, std::string_view data, bool gave_pieces);
// where `of_protocol` says whether an event shows the stream to be of the protocol.
template <class Events>
class FramedStream final : public StreamReading {
 public:
  explicit FramedStream(StreamLimits limits) : limits_(limits) {}

  std::optional<InferenceError> feed(std::string_view chunk, std::vector<StreamEvent>& out) override {
    if (complete_) return std::nullopt;
    bytes_ += chunk.size();
    blocks_.append(decoder_, chunk);
    std::optional<std::string> failure;
    bool too_many = false;
    std::string_view block;
    while (!failure && !too_many && !complete_ && blocks_.next_block(block)) {
      for_each_sse_event(block, [&](std::string_view type, std::string_view data) {
        if (failure || too_many || complete_) return;
        if (++events_ > limits_.max_events) {
          too_many = true;
          return;
        }
        const size_t before = out.size();
        switch (events_reader_.read(type, data, out)) {
          case EventStep::more: break;
          case EventStep::complete: complete_ = true; break;
          case EventStep::failed: failure = std::string(data); break;
        }
        // Checked until the first one: a stream is of its protocol or it is not.
        if (!seen_ && !failure) seen_ = Events::of_protocol(type, data, out.size() > before);
      });
    }
    if (failure) return InferenceError::inference_failed(remote_errors::stream_error_event(*failure));
    if (too_many) return InferenceError::inference_failed(remote_errors::stream_too_many_events(limits_.max_events));
    if (complete_) return std::nullopt;
    if (bytes_ > limits_.max_bytes)
      return InferenceError::inference_failed(remote_errors::stream_too_long(limits_.max_bytes));
    if (blocks_.pending().size() > limits_.max_pending)
      return InferenceError::inference_failed(remote_errors::stream_too_large(limits_.max_pending));
    return std::nullopt;
  }

  bool complete() const override { return complete_; }

  std::optional<InferenceError> finish() const override {
    if (seen_) return std::nullopt;
    return InferenceError::inference_failed(std::string(remote_errors::stream_without_events));
  }

 private:
  Events events_reader_;
  StreamLimits limits_;
  size_t bytes_ = 0;
  size_t events_ = 0;
  bool seen_ = false;  // an event of the protocol came
  bool complete_ = false;
  Utf8ChunkDecoder decoder_;
  SseBlockBuffer blocks_;
};

template <class Events>
EventStreamParser framed_stream_parser(StreamLimits limits) {
  return EventStreamParser(std::make_unique<FramedStream<Events>>(limits));
}

}  // namespace vek::inference::detail
