// The generation operations as the inference tools call them, and the "infer" answer.
#include "vek-inference/generation_tools.hpp"

namespace vek::inference {

using boost::asio::awaitable;

awaitable<InferenceResult<ToolGeneration>> generate_for_tool(const InferenceEngine&, records::GenerateRequest) {
  co_return inference_failed("{}", generation_unavailable);
}

awaitable<InferenceResult<std::vector<std::vector<float>>>> embed_for_tool(const InferenceEngine&,
                                                                          records::EmbedRequest) {
  co_return inference_failed("{}", generation_unavailable);
}

awaitable<InferenceResult<std::vector<records::ClassifyResult>>> classify_for_tool(const InferenceEngine&,
                                                                                  records::ClassifyRequest) {
  co_return inference_failed("{}", generation_unavailable);
}

json::Value generation_answer(const ToolGeneration& g) {
  json::Value out = json::Value::object({{"latency_ms", g.latency_ms}, {"model_used", g.model_used}, {"text", g.text}});
  if (!g.tool_calls.empty()) out["tool_calls"] = records::tool_calls_to_json_array(g.tool_calls);
  if (g.usage)
    out["usage"] = json::Value::object(
        {{"completion_tokens", g.usage->completion_tokens}, {"prompt_tokens", g.usage->prompt_tokens}});
  return out;
}

}  // namespace vek::inference
