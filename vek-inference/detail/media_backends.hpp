// The in-process backends of the media roads, as those roads obtain them from an engine:
// `kokoro_backend` is the one place the speech road asks for a loaded synthesiser (from the
// engine's cache), `flux_attempt` and `ltx_attempt` the one place the image and video roads run
// a local model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/media.hpp"
#include "records/model.hpp"
#include "vek-models/kokoro/kokoro.hpp"
#include "vek-inference/detail/backend_cache.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

// The loaded synthesiser of the model `key` (a schema id) from `folder`, which weighs `size`
// bytes, from the engine's speech-model cache (loaded on the calling thread on a miss). A
// synthesis runs on it through `kokoro_synthesize_blocking`.
InferenceResult<SharedSpeechBackend> kokoro_backend(const InferenceEngine& engine, const std::string& key, uint64_t size,
                                                    const std::filesystem::path& folder);

// One in-process image or video generation on an `mlx` schema with the capability: the model's
// files made local, Flux from the engine's image cache or LTX from its video cache (loaded on
// the calling thread on a miss), run on the blocking pool under the backend's lock.
boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> flux_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateImageRequest& request);
boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> ltx_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateVideoRequest& request);

}  // namespace vek::inference
