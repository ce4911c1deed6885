// The in-process side of text generation: what a generation road asks of a native (Qwen-family)
// model once the road has chosen it. Loading and sharing the backend, formatting the chat
// prompt, sampling and streaming all live behind these two calls.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/conversation.hpp"
#include "records/generate.hpp"
#include "records/model.hpp"
#include "records/routing.hpp"
#include "vek-base/async/channel.hpp"
#include "vek-inference/detail/backend_cache.hpp"
#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/detail/remote_backend.hpp"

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

// The parts of those two calls, for the engine's other in-process roads and for tests.

// The in-process generation on the registered schema `schema_id`, without the content checks:
// the decoding runs on the blocking pool under the backend's lock, and a caller that stops
// waiting (cancelled, timed out) stops it between tokens. A failed model step drops the
// backend from the text cache, so the next request loads it afresh.
boost::asio::awaitable<InferenceResult<AttemptOutput>> generate_mlx(const InferenceEngine& engine,
                                                                    std::string schema_id,
                                                                    records::GenerateRequest request);

// `forward()`'s result, or "MLX panicked during {stage}: {message}" when it throws.
template <class F>
InferenceResult<std::vector<float>> map_mlx_panic(std::string_view stage, F&& forward) {
  try {
    return forward();
  } catch (const std::exception& e) {
    return inference_failed("MLX panicked during {}: {}", stage, e.what());
  } catch (...) {
    return inference_failed("MLX panicked during {}: {}", stage, "unknown exception");
  }
}

// The streamed generation of a loaded backend, for a blocking-pool thread (it blocks on the
// backend's lock and on a full channel): a text item per decoded token, then one done item.
// Its error ends the stream without done; a receiver that is gone ends it quietly.
InferenceResult<void> stream_generate_native(const SharedTextBackend& backend, TextBackendCache& cache,
                                             const std::string& schema_id, const records::GenerateRequest& request,
                                             async::Sender<StreamItem> sender);

}  // namespace vek::inference
