// What the external generators share: one run of a generator program with empty input and both
// streams captured, its failures turned into the generator's own texts, and the check that the
// promised file exists afterwards. Blocks the calling thread until the child has exited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vek-base/process.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::backend {

struct GeneratorTexts {
  // The program could not be started: the program name and the system's error text.
  std::string (*spawn_failed)(std::string_view program, std::string_view os_error);
  // It ended without success: the status in its usual wording and what it wrote.
  std::string (*exited)(const process::Captured& run);
};

// Runs `program` and succeeds when it exits with success and `output_path` names an existing
// file (relative paths from the current folder).
inference::InferenceResult<void> run_generator(const char* program, const std::vector<std::string>& args,
                                               const std::string& output_path, const GeneratorTexts& texts);

// Whether `program --help` starts and exits with success, its output discarded.
bool generator_answers_help(const char* program);

// A float as the generators read it: the shortest round-trip decimal text, without exponent.
std::string shortest_fixed(float value);

}  // namespace vek::backend
