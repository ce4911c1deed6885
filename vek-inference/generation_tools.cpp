// The "infer" answer, and the embeddings as the "embed" tool calls them.
#include "vek-inference/detail/generation_tools.hpp"

#include "vek-inference/service.hpp"

namespace vek::inference {

// Passes an embedding request on to the engine, and turns a finished generation into the JSON
// object the "infer" tool answers with.
boost::asio::awaitable<InferenceResult<std::vector<std::vector<float>>>> embed_for_tool(const InferenceEngine& engine,
                                                                                       records::EmbedRequest request) {
  co_return co_await engine.embed(std::move(request));
}

json::Value generation_answer(const GenerateResult& g) {
  json::Value out = json::Value::object({{"latency_ms", g.latency_ms}, {"model_used", g.model_used}, {"text", g.text}});
  // Without calls the key is left out, not written as an empty list; missing usage is handled the
  // same way.
  if (!g.tool_calls.empty()) out["tool_calls"] = records::tool_calls_to_json_array(g.tool_calls);
  if (g.usage)
    out["usage"] = json::Value::object(
        {{"completion_tokens", g.usage->completion_tokens}, {"prompt_tokens", g.usage->prompt_tokens}});
  return out;
}

}  // namespace vek::inference
