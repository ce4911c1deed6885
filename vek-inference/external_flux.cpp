// The `mflux-generate` command line and its run.
#include "vek-inference/detail/external_flux.hpp"

#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/external_program.hpp"
#include "vek-inference/detail/media_errors.hpp"

namespace vek::backend {

namespace {

// Turns an image request into one run of an external program and reports the file it wrote. The
// request becomes an argument list and an output path, both go to run_generator, and a successful
// run becomes a result record. One function supplies the output path for the argument, the file
// check and the result, so the default name applies to all three.
constexpr std::string_view kLog = "vek_inference::backend::external_flux";

// The program's error bytes may not be valid UTF-8, so they are decoded lossily before they enter
// the message.
std::string exited_text(const process::Captured& run) {
  return inference::media_errors::mflux_exit(run.exit.status_text(), utf8::lossy(run.err));
}

}  // namespace

std::string mflux_output_path(const records::GenerateImageRequest& request) {
  return request.output_path.value_or("output.png");
}

std::vector<std::string> mflux_arguments(const records::GenerateImageRequest& r) {
  std::vector<std::string> args = {"--base-model", "dev",
                                   "--model",      r.model.value_or(kDefaultFluxRepo),
                                   "--prompt",     r.prompt,
                                   "--output",     process::path_argument(mflux_output_path(r))};
  auto add = [&](const char* flag, std::string value) {
    args.push_back(flag);
    args.push_back(std::move(value));
  };
  // A member left unset adds no flag, which leaves that choice to the program.
  if (r.width) add("--width", std::to_string(*r.width));
  if (r.height) add("--height", std::to_string(*r.height));
  if (r.steps) add("--steps", std::to_string(*r.steps));
  if (r.guidance) add("--guidance", shortest_fixed(*r.guidance));
  if (r.seed) add("--seed", std::to_string(*r.seed));
  return args;
}

inference::InferenceResult<records::ImageGenerationResult> run_mflux_cli(const records::GenerateImageRequest& request) {
  std::string output = mflux_output_path(request);
  std::string model = request.model.value_or(kDefaultFluxRepo);
  log::write(log::Level::info, kLog, {{"prompt", request.prompt}, {"output", output}}, "external mflux: invoking");
  // The file check gets the plain path: for "-rf" the program is given "./-rf" while the check
  // looks for "-rf", which is the same file.
  auto done = run_generator(kMfluxProgram, mflux_arguments(request), output,
                            {&inference::media_errors::mflux_spawn, &exited_text});
  if (!done) return std::unexpected(std::move(done.error()));
  return records::ImageGenerationResult{output, "image/png", "external:" + model};
}

bool mflux_cli_available() { return generator_answers_help(kMfluxProgram); }

}  // namespace vek::backend
