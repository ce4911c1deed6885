// The generation side of the inference tools: what the dispatcher's "infer", "embed" and
// "classify" tools ask of an engine's generation, embedding and classification operations. This
// is the one place those operations connect to the tools; until they are part of the engine, the
// three calls refuse with `generation_unavailable`. Any thread may call them; the engine must
// outlive the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/conversation.hpp"
#include "records/generate.hpp"
#include "records/json/value.hpp"
#include "records/routing.hpp"
#include "vek-inference/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

// What the "infer" tool reads of a finished generation.
struct ToolGeneration {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<records::InferenceUsage> usage;
  std::string model_used;
  uint64_t latency_ms = 0;
};

inline constexpr std::string_view generation_unavailable = "text generation is not available in this build";

// One whole generation (routing, fallbacks and outcome statistics belong to it).
boost::asio::awaitable<InferenceResult<ToolGeneration>> generate_for_tool(const InferenceEngine& engine,
                                                                         records::GenerateRequest request);
// One vector per text, in input order.
boost::asio::awaitable<InferenceResult<std::vector<std::vector<float>>>> embed_for_tool(const InferenceEngine& engine,
                                                                                       records::EmbedRequest request);
// One scored entry per label, highest first, normalised.
boost::asio::awaitable<InferenceResult<std::vector<records::ClassifyResult>>> classify_for_tool(
    const InferenceEngine& engine, records::ClassifyRequest request);

// The "infer" answer: "latency_ms", "model_used", "text", then "tool_calls" when there are any
// and "usage" (prompt and completion tokens only) when reported.
json::Value generation_answer(const ToolGeneration& g);

}  // namespace vek::inference
