// Image and video requests: the backend choice, the external programs and the in-process
// candidate walk.
#include "vek-inference/detail/media_generation.hpp"

#include <cstdlib>
#include <string_view>

#include "vek-base/async/runtime.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/external_flux.hpp"
#include "vek-inference/detail/external_ltx.hpp"
#include "vek-inference/detail/candidate_walk.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/media_backends.hpp"
#include "vek-inference/detail/media_errors.hpp"
#include "vek-inference/detail/router.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

using boost::asio::awaitable;
using records::ModelCapability;
using records::ModelSchema;

namespace {

// Decides for each image or video request whether an external program or an in-process model
// serves it, and runs that road. An environment variable per medium makes the choice, read anew on
// each request; the value must match exactly, the probe runs just for "auto-external", and unset,
// invalid or unknown values mean native. The external road swaps the model name for a repository
// and runs the program on the blocking pool. The native road walks the local candidates until one
// succeeds.
MediaBackend choose(const char* variable, bool (*probe)()) {
  const char* v = std::getenv(variable);
  if (v == nullptr || !utf8::is_valid(v)) return MediaBackend::native;
  std::string_view value = v;
  if (value == "external") return MediaBackend::external;
  if (value == "auto-external") return probe() ? MediaBackend::external : MediaBackend::native;
  return MediaBackend::native;
}

// The local candidates in order; the first success answers, else the last error.
template <class Result, class Request, class Attempt>
awaitable<InferenceResult<Result>> walk_local_candidates(const InferenceEngine& engine, const Request& request,
                                                         ModelCapability capability, Attempt attempt,
                                                         std::string (*not_implemented)(std::string_view),
                                                         std::string_view none) {
  // Selection can fail by itself, for example when the requested model lacks the capability; that
  // error is returned before a candidate is tried.
  auto candidates = pick_model_for_capability(engine.registry(), capability, request.model);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  // The lambda holds references to the engine, the request and the attempt. They stay valid
  // because this coroutine waits for the whole walk before its frame ends.
  auto one = [&](const ModelSchema& s) -> awaitable<InferenceResult<Result>> {
    if (std::holds_alternative<records::ModelSource::Mlx>(s.source.kind)) co_return co_await attempt(engine, s, request);
    // A candidate from another kind of source yields an error value, not an exception, so the walk
    // can move on to the next one.
    co_return inference_failed("{}", not_implemented(s.id));
  };
  co_return co_await first_success<Result>(*candidates, one, none);
}

}  // namespace

MediaBackend image_backend_choice() { return choose("VEK_IMAGE_BACKEND", &backend::mflux_cli_available); }
MediaBackend video_backend_choice() { return choose("VEK_VIDEO_BACKEND", &backend::ltx_cli_available); }

// The request is taken by value, so the coroutine owns it across its suspensions and the attempts
// can refer to it.
awaitable<InferenceResult<records::ImageGenerationResult>> generate_image(const InferenceEngine& engine,
                                                                           records::GenerateImageRequest request) {
  // The probe and the program block until the child exits: both run on the blocking pool.
  MediaBackend choice = co_await async::spawn_blocking([] { return image_backend_choice(); });
  if (choice == MediaBackend::external) {
    log::info(kServiceLog,
              "image generation routed to the external mflux-generate program; set VEK_IMAGE_BACKEND=native for the "
              "in-process backend");
    // The program gets the result of mlx_repo_for in place of the caller's model name. This has to
    // happen before the request is moved into the task below.
    request.model = mlx_repo_for(engine.registry(), request.model, ModelCapability::image_generation);
    co_return co_await async::spawn_blocking([r = std::move(request)] { return backend::run_mflux_cli(r); });
  }
  log::info(kServiceLog, "image generation uses the in-process MLX Flux backend");
  // The checks on the image request are made inside flux_attempt, so on this road they run once
  // per MLX candidate.
  co_return co_await walk_local_candidates<records::ImageGenerationResult>(
      engine, request, ModelCapability::image_generation, &flux_attempt, &media_errors::image_not_implemented,
      media_errors::no_image_models);
}

awaitable<InferenceResult<records::VideoGenerationResult>> generate_video(const InferenceEngine& engine,
                                                                           records::GenerateVideoRequest request) {
  // Validation comes first and covers both roads: a bad request is refused before the probe, the
  // external program or the model selection.
  if (auto problem = request.validate()) co_return inference_failed("{}", *problem);
  MediaBackend choice = co_await async::spawn_blocking([] { return video_backend_choice(); });
  if (choice == MediaBackend::external) {
    log::info(kServiceLog,
              "video generation routed to the external ltx-2-mlx program; set VEK_VIDEO_BACKEND=native for the "
              "in-process backend");
    // The same replacement as for images, with the video capability guiding the lookup.
    request.model = mlx_repo_for(engine.registry(), request.model, ModelCapability::video_generation);
    co_return co_await async::spawn_blocking([r = std::move(request)] { return backend::run_ltx_cli(r); });
  }
  log::info(kServiceLog, "video generation uses the in-process MLX video backend; verify its output quality");
  co_return co_await walk_local_candidates<records::VideoGenerationResult>(
      engine, request, ModelCapability::video_generation, &ltx_attempt, &media_errors::video_not_implemented,
      media_errors::no_video_models);
}

}  // namespace vek::inference
