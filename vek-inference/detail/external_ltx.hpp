// The external video generator `ltx-2-mlx`: its command line for a video request, the run that
// waits for it, and the probe that tells whether it can be started. Every call blocks the
// calling thread until the child has exited; nothing is cached, so any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "records/media.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::backend {

inline constexpr const char* kLtxProgram = "ltx-2-mlx";

// The output file: the request's path, else "output.mp4" in the current folder.
std::string ltx_output_path(const records::GenerateVideoRequest& request);
// The arguments after the program name for a text-to-video, joint audio-video or image-to-video
// request; extend and retake requests have none (the program cannot take them).
inference::InferenceResult<std::vector<std::string>> ltx_arguments(const records::GenerateVideoRequest& request);

// Validates the request, then runs the program with empty input, both streams captured, and
// waits for it. Success needs a zero exit status and the output file in place.
inference::InferenceResult<records::VideoGenerationResult> run_ltx_cli(const records::GenerateVideoRequest& request);

// Whether "ltx-2-mlx --help" starts and exits with success (output discarded).
bool ltx_cli_available();

}  // namespace vek::backend
