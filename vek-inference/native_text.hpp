// The in-process side of text generation: what a generation road asks of a native (Qwen-family)
// model once the road has chosen it. Loading and sharing the backend, formatting the chat
// prompt, sampling and streaming all live behind these two calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/conversation.hpp"
#include "records/generate.hpp"
#include "records/model.hpp"
#include "records/routing.hpp"
#include "vek-inference/inference_error.hpp"
#include "vek-inference/remote_backend.hpp"

namespace vek::inference {

class InferenceEngine;

// The answer of one attempt on one model; native answers carry no tool calls and no usage.
struct AttemptOutput {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<records::InferenceUsage> usage;
};

// One whole in-process generation on `schema` (source kind `mlx`): the content checks, the chat
// prompt, prefill, sampling with stop tokens and stop strings, the final text.
boost::asio::awaitable<InferenceResult<AttemptOutput>> generate_native(const InferenceEngine& engine,
                                                                       records::ModelSchema schema,
                                                                       records::GenerateRequest request);

// Starts a streamed in-process generation on `schema` and hands back the receiving end: text
// deltas, then one done item; a failure after the start closes the channel without done.
boost::asio::awaitable<InferenceResult<StreamReceiver>> start_native_stream(const InferenceEngine& engine,
                                                                            records::ModelSchema schema,
                                                                            records::GenerateRequest request);

}  // namespace vek::inference
