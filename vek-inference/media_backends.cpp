// Obtaining and running the media roads' in-process backends.
#include "vek-inference/media_backends.hpp"

#include <boost/system/system_error.hpp>

#include "vek-base/async/runtime.hpp"
#include "vek-inference/backend/flux.hpp"
#include "vek-inference/media_errors.hpp"
#include "vek-inference/model_store.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

InferenceResult<SharedSpeechBackend> kokoro_backend(const InferenceEngine& engine, const std::string& key, uint64_t size,
                                                    const fs::path& folder) {
  return engine.tts_backend_cache()->kokoro(key, size, folder);
}

boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> flux_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateImageRequest& request) {
  auto folder = co_await ensure_local(engine.registry(), schema.id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto backend = engine.image_backend_cache()->flux(schema.id, safetensors_size_bytes(*folder), *folder);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  try {
    co_return co_await async::spawn_blocking(
        [b = *backend, r = request]() -> InferenceResult<records::ImageGenerationResult> {
          auto guard = b->lock();
          if (!guard) return inference_failed("{}", media_errors::flux_poisoned);
          return backend::flux_generate_image(**guard, r);
        });
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the whole request ends here
  } catch (const std::exception& e) {
    co_return inference_failed("{}", media_errors::flux_task_join(e.what()));
  }
}

boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> ltx_attempt(
    const InferenceEngine&, const records::ModelSchema&, const records::GenerateVideoRequest&) {
  co_return inference_failed("{}", media_errors::native_video_unavailable);
}

}  // namespace vek::inference
