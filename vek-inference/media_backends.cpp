// Obtaining and running the media roads' in-process backends.
#include "vek-inference/media_backends.hpp"

#include <limits>
#include <system_error>

#include "vek-inference/media_errors.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

uint64_t weights_size_bytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink |
                                                  fs::directory_options::skip_permission_denied,
                                      ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (it->path().extension() != ".safetensors" || !it->is_regular_file(fe)) continue;
    uint64_t size = it->file_size(fe);
    if (fe) continue;
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  return total;
}

InferenceResult<SharedKokoro> kokoro_backend(const InferenceEngine&, const std::string&, uint64_t,
                                             const fs::path& folder) {
  auto loaded = backend::load_kokoro_model(folder);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::make_shared<LockedKokoro>(std::move(*loaded));
}

InferenceResult<std::string> run_kokoro_synthesis(const SharedKokoro& backend, const std::string& text,
                                                  const std::string& voice, const std::string& output_path) {
  std::lock_guard guard(backend->lock);
  if (backend->broken) return inference_failed("{}", media_errors::kokoro_poisoned);
  try {
    auto written = backend::synthesize_kokoro(backend->model, text, voice, output_path);
    if (!written) return inference_failed("{}", media_errors::native_tts(written.error().text()));
    return written;
  } catch (...) {
    backend->broken = true;
    throw;
  }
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
