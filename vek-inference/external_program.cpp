// Running an external generator program to its end.
#include "vek-inference/detail/external_program.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "vek-inference/detail/media_errors.hpp"

namespace vek::backend {

// Runs a generator program to its end and reduces the run to success or one error. The checks go
// in order: the program started, it exited with success, and the output file exists. The first two
// take their wording from the caller's texts, so each generator keeps its own messages.
inference::InferenceResult<void> run_generator(const char* program, const std::vector<std::string>& args,
                                               const std::string& output_path, const GeneratorTexts& texts) {
  auto run = process::run_captured(program, args);
  if (!run) return inference::failed(run.error(), texts.spawn_failed(program, run.error().message));
  if (!run->exit.success()) return std::unexpected(inference::InferenceError::inference_failed(texts.exited(*run)));
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(output_path, ec))
    return std::unexpected(
        inference::InferenceError::inference_failed(inference::media_errors::no_output_file(program, output_path)));
  return {};
}

bool generator_answers_help(const char* program) {
  auto exit = process::run_silent(program, {"--help"});
  // False both when the program cannot be started and when it exits with an error.
  return exit && exit->success();
}

std::string shortest_fixed(float value) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same float: 4.0f
  // gives "4" and 0.1f gives "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);  // beyond 64 digits: not a guidance a model takes
  return std::string(buf, end);
}

}  // namespace vek::backend
