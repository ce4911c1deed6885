// The executor's inference tools over an engine's dispatcher.
#include "vek-engine/detail/inference_engine_tools.hpp"

#include "vek-inference/service.hpp"
#include "vek-inference/tool_dispatcher.hpp"

namespace vek::engine {

boost::asio::awaitable<std::expected<json::Value, std::string>> EngineInferenceTools::run_tool(std::string name,
                                                                                               json::Value params) {
  auto engine = engine_;  // alive for the whole call, whoever detaches it meanwhile
  auto answer = co_await inference::run_tool(*engine, name, params);
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return std::move(*answer);
}

}  // namespace vek::engine
