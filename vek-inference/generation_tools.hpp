// The generation side of the inference tools: the "infer" answer built from a generation's
// result, and the one place the "embed" tool connects to the engine's embeddings, which are not
// part of the engine yet (until then the call refuses with `embeddings_unavailable`). Any thread
// may call these; the engine must outlive the work.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"
#include "records/json/value.hpp"
#include "vek-inference/generation.hpp"
#include "vek-inference/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

inline constexpr std::string_view embeddings_unavailable = "embeddings are not available in this build";

// One vector per text, in input order.
boost::asio::awaitable<InferenceResult<std::vector<std::vector<float>>>> embed_for_tool(const InferenceEngine& engine,
                                                                                       records::EmbedRequest request);

// The "infer" answer: "latency_ms", "model_used", "text", then "tool_calls" when there are any
// and "usage" (prompt and completion tokens only) when reported.
json::Value generation_answer(const GenerateResult& g);

}  // namespace vek::inference
