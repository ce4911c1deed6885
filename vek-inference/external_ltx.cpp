// The `ltx-2-mlx` command line and its run.
#include "vek-inference/detail/external_ltx.hpp"

#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/external_program.hpp"
#include "vek-inference/catalog.hpp"
#include "vek-inference/detail/media_errors.hpp"

namespace vek::backend {

namespace {

// Turns a video request into one run of an external program and reports the file it wrote.
// run_ltx_cli validates the request, builds the arguments, logs, and hands over to run_generator;
// a request that fails validation or asks for a refused mode returns before anything is started.
// The output path and model each come from one function, so the arguments and the result record
// agree on the defaults.
constexpr std::string_view kLog = "vek_inference::backend::external_ltx";

// Both streams go into the message, each decoded lossily because neither is sure to be valid
// UTF-8.
std::string exited_text(const process::Captured& run) {
  return inference::media_errors::ltx_exit(run.exit.status_text(), utf8::lossy(run.err), utf8::lossy(run.out));
}

std::string ltx_model(const records::GenerateVideoRequest& r) {
  return r.model.value_or(std::string(inference::catalog_addresses::ltx_repo));
}

}  // namespace

std::string ltx_output_path(const records::GenerateVideoRequest& request) {
  return request.output_path.value_or("output.mp4");
}

inference::InferenceResult<std::vector<std::string>> ltx_arguments(const records::GenerateVideoRequest& r) {
  using records::VideoMode;
  // The effective mode may follow from the paths that are set: a video_path with no mode gives
  // extend.
  VideoMode mode = r.effective_mode();
  // Both refusals come before any argument is built, so callers get an unsupported mode error and
  // never a partial command line.
  if (mode == VideoMode::extend) return std::unexpected(inference::unsupported_modes::external_ltx_extend.error());
  if (mode == VideoMode::retake) return std::unexpected(inference::unsupported_modes::external_ltx_retake.error());
  std::vector<std::string> args = {"generate", "--prompt", r.prompt, "--output", process::path_argument(ltx_output_path(r)),
                                   "--model",  ltx_model(r)};
  auto add = [&](const char* flag, std::string value) {
    args.push_back(flag);
    args.push_back(std::move(value));
  };
  if (r.width) add("--width", std::to_string(*r.width));
  if (r.height) add("--height", std::to_string(*r.height));
  if (r.num_frames) add("--frames", std::to_string(*r.num_frames));
  if (r.steps) add("--steps", std::to_string(*r.steps));
  if (r.guidance) add("--cfg-scale", shortest_fixed(*r.guidance));
  if (r.seed) add("--seed", std::to_string(*r.seed));
  // Needs image_path to be set whenever the mode is i2v. run_ltx_cli ensures this by validating
  // first; another caller has to do the same.
  if (mode == VideoMode::i2v) add("--image", process::path_argument(*r.image_path));
  return args;
}

inference::InferenceResult<records::VideoGenerationResult> run_ltx_cli(const records::GenerateVideoRequest& request) {
  // Must stay ahead of ltx_arguments, which reads image_path without checking it.
  if (auto problem = request.validate()) return std::unexpected(inference::InferenceError::inference_failed(*problem));
  auto args = ltx_arguments(request);
  if (!args) return std::unexpected(std::move(args.error()));
  std::string output = ltx_output_path(request);
  log::write(log::Level::info, kLog,
             {{"mode", std::string(records::video_mode_name(request.effective_mode()))},
              {"prompt", request.prompt},
              {"output", output}},
             "external ltx-2-mlx: invoking");
  // The file check gets the path as requested, without the "./" that a leading dash gains in the
  // arguments.
  auto done = run_generator(kLtxProgram, *args, output, {&inference::media_errors::ltx_spawn, &exited_text});
  if (!done) return std::unexpected(std::move(done.error()));
  return records::VideoGenerationResult{output, "video/mp4", "external:" + ltx_model(request)};
}

bool ltx_cli_available() { return generator_answers_help(kLtxProgram); }

}  // namespace vek::backend
