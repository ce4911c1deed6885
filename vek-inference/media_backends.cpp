// Obtaining and running the media roads' in-process backends.
#include "vek-inference/detail/media_backends.hpp"

#include <boost/system/system_error.hpp>

#include "vek-base/async/runtime.hpp"
#include "vek-models/flux/flux.hpp"
#include "vek-models/ltx/ltx.hpp"
#include "vek-inference/detail/media_errors.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

// Gets loaded speech, image and video models from the engine's caches and runs image and video
// generations on them. The speech road is handed its backend here and nothing more. An image or
// video attempt checks the request, makes the model folder local, asks the cache for the backend
// and passes it to generate_locked, which does the work off the coroutine's thread. A failed step
// ends the attempt with its error.
InferenceResult<SharedSpeechBackend> kokoro_backend(const InferenceEngine& engine, const std::string& key, uint64_t size,
                                                    const fs::path& folder) {
  return engine.tts_backend_cache()->kokoro(key, size, folder);
}

namespace {

// One generation on the blocking pool under the backend's lock; a crash there is reported with
// the road's own texts.
template <class Result, class Backend, class Request, class Generate>
boost::asio::awaitable<InferenceResult<Result>> generate_locked(SharedBackend<Backend> backend, Request request,
                                                                Generate generate, std::string_view poisoned,
                                                                std::string (*join_failed)(std::string_view)) {
  try {
    // The task owns its share of the backend and its own copy of the request, so neither depends
    // on the coroutine's caller while the blocking thread runs.
    co_return co_await async::spawn_blocking(
        [b = std::move(backend), r = std::move(request), generate, poisoned]() -> InferenceResult<Result> {
          // The guard lives until generate returns, so generations on one backend run one after
          // another. An empty guard means the lock is poisoned, and the road's fixed text is
          // returned without generating.
          auto guard = b->lock();
          if (!guard) return inference_failed("{}", poisoned);
          return generate(**guard, r);
        });
  } catch (const boost::system::system_error&) {
    // This handler must stand before the std::exception one, a base class of system_error, or a
    // cancellation would become an ordinary error and the candidate walk could go on to the next
    // model.
    throw;  // cancelled: the whole request ends here
  } catch (const std::exception& e) {
    co_return inference_failed("{}", join_failed(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> flux_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateImageRequest& request) {
  // A request the pipeline would refuse costs no download and no load.
  if (auto c = backend::flux_check_request(request); !c) co_return std::unexpected(std::move(c.error()));
  // The folder has to be local first, as its weight files give the size passed to the cache along
  // with the schema id and the path.
  auto folder = co_await ensure_local(engine.registry(), schema.id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto backend = engine.image_backend_cache()->flux(schema.id, safetensors_size_bytes(*folder), *folder);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return co_await generate_locked<records::ImageGenerationResult>(
      std::move(*backend), request, &backend::flux_generate_image, media_errors::flux_poisoned,
      &media_errors::flux_task_join);
}

boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> ltx_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateVideoRequest& request) {
  // As in flux_attempt, the check comes before the download and the load, so a refused request
  // costs neither.
  if (auto c = backend::ltx_check_request(request); !c) co_return std::unexpected(std::move(c.error()));
  auto folder = co_await ensure_local(engine.registry(), schema.id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto backend = engine.video_backend_cache()->ltx(schema.id, safetensors_size_bytes(*folder), *folder);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return co_await generate_locked<records::VideoGenerationResult>(
      std::move(*backend), request, &backend::generate_ltx_video, media_errors::ltx_poisoned,
      &media_errors::ltx_task_join);
}

}  // namespace vek::inference
