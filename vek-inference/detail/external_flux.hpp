// The external image generator `mflux-generate`: its command line for an image request, the
// run that waits for it, and the probe that tells whether it can be started. Every call blocks
// the calling thread until the child has exited; nothing is cached, so any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "records/media.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::backend {

inline constexpr const char* kMfluxProgram = "mflux-generate";
inline constexpr const char* kDefaultFluxRepo = "mlx-community/Flux-1.lite-8B-MLX-Q4";

// The output file: the request's path, else "output.png" in the current folder.
std::string mflux_output_path(const records::GenerateImageRequest& request);
// The arguments after the program name, each value its own argument; paths that start with "-"
// get "./" in front so they are never read as options.
std::vector<std::string> mflux_arguments(const records::GenerateImageRequest& request);

// Runs the program with empty input, its output captured, and waits for it. Success needs a zero
// exit status and the output file in place; the result names the path as the request gave it.
inference::InferenceResult<records::ImageGenerationResult> run_mflux_cli(const records::GenerateImageRequest& request);

// Whether "mflux-generate --help" starts and exits with success (output discarded).
bool mflux_cli_available();

}  // namespace vek::backend
