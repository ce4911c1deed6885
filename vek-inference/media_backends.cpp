// Obtaining and running the media roads' in-process backends.
#include "vek-inference/media_backends.hpp"

#include "vek-inference/media_errors.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

InferenceResult<SharedSpeechBackend> kokoro_backend(const InferenceEngine& engine, const std::string& key, uint64_t size,
                                                    const fs::path& folder) {
  return engine.tts_backend_cache()->kokoro(key, size, folder);
}

boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> flux_attempt(
    const InferenceEngine&, const records::ModelSchema&, const records::GenerateImageRequest&) {
  co_return inference_failed("{}", media_errors::native_image_unavailable);
}

boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> ltx_attempt(
    const InferenceEngine&, const records::ModelSchema&, const records::GenerateVideoRequest&) {
  co_return inference_failed("{}", media_errors::native_video_unavailable);
}

}  // namespace vek::inference
