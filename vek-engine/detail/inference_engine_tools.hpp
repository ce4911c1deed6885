// The inference tools of an inference engine, in the form an executor runtime attaches them:
// each call goes to the engine's tool dispatcher and its error comes back as display text. Holds
// the engine for as long as it is attached; calls may run at once from any coroutines.
#pragma once

#include <memory>

#include "vek-engine/engines.hpp"

namespace vek::inference {
class InferenceEngine;
}

namespace vek::engine {

class EngineInferenceTools final : public InferenceTools {
 public:
  explicit EngineInferenceTools(std::shared_ptr<inference::InferenceEngine> engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<std::expected<json::Value, std::string>> run_tool(std::string name,
                                                                           json::Value params) override;

 private:
  std::shared_ptr<inference::InferenceEngine> engine_;
};

}  // namespace vek::engine
