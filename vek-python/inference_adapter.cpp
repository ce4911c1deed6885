// The adapter from the inference engine to the memory engine's inference service.
#include "vek-python/inference_adapter.hpp"

#include "vek-inference/service.hpp"

namespace vek::py {

namespace {

// Awaits the engine and flattens its typed errors into plain text, the only error form the memory
// engine's interface carries.
class EngineService final : public memgine::InferenceService {
 public:
  explicit EngineService(std::shared_ptr<inference::InferenceEngine> engine) : engine_(std::move(engine)) {}

  // The coroutine reaches the engine through this object, so the service must stay alive until the
  // awaitable has finished.
  boost::asio::awaitable<std::expected<std::string, std::string>> generate_text(records::GenerateRequest request) override {
    auto text = co_await engine_->generate_text(std::move(request));
    if (!text) co_return std::unexpected(text.error().text());
    co_return std::move(*text);
  }

  boost::asio::awaitable<std::expected<std::string, std::string>> generate_tracked(
      records::GenerateRequest request) override {
    auto result = co_await engine_->generate(std::move(request));
    if (!result) co_return std::unexpected(result.error().text());
    // Success is a JSON text here, where generate_text answers the bare generated text.
    co_return inference::tracked_result_json(*result);
  }

 private:
  // Shared ownership keeps the engine alive as long as the service.
  std::shared_ptr<inference::InferenceEngine> engine_;
};

}  // namespace

std::shared_ptr<memgine::InferenceService> memory_inference_service(std::shared_ptr<inference::InferenceEngine> engine) {
  return std::make_shared<EngineService>(std::move(engine));
}

}  // namespace vek::py
