// The generation side of the inference tools: the "infer" answer built from a generation's
// result, and the "embed" tool's call of the engine's embeddings. Any thread may call these; the
// engine must outlive the work.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"
#include "records/json/value.hpp"
#include "vek-inference/detail/generation.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

// One vector per text, in input order.
boost::asio::awaitable<InferenceResult<std::vector<std::vector<float>>>> embed_for_tool(const InferenceEngine& engine,
                                                                                       records::EmbedRequest request);

// The "infer" answer: "latency_ms", "model_used", "text", then "tool_calls" when there are any
// and "usage" (prompt and completion tokens only) when reported.
json::Value generation_answer(const GenerateResult& g);

}  // namespace vek::inference
