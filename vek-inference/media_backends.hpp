// The in-process backends of the media roads, as those roads obtain them from an engine. Each
// loaded backend sits behind its own lock, held for one whole synthesis on a blocking thread; a
// failure that escapes while it is held marks the backend broken for good. The engine's own
// backend caches and the image and video pipelines connect here: `kokoro_backend` is the one
// place the speech road asks for a loaded synthesiser, `flux_attempt` and `ltx_attempt` the one
// place the image and video roads run a local model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/media.hpp"
#include "records/model.hpp"
#include "vek-inference/backend/kokoro.hpp"
#include "vek-inference/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

struct LockedKokoro {
  explicit LockedKokoro(backend::KokoroBackend m) : model(std::move(m)) {}
  std::mutex lock;
  bool broken = false;  // under `lock`
  backend::KokoroBackend model;
};
using SharedKokoro = std::shared_ptr<LockedKokoro>;

// The total size of the folder's "safetensors" files, subfolders included; what a backend
// cache charges for a model. Unreadable folders and files count nothing; saturates.
uint64_t weights_size_bytes(const std::filesystem::path& folder);

// The loaded synthesiser of the model `key` (a schema id) from `folder`, which weighs `size`
// bytes. Loads on the calling thread. Until the engine keeps a speech-model cache, every call
// loads the model anew.
InferenceResult<SharedKokoro> kokoro_backend(const InferenceEngine& engine, const std::string& key, uint64_t size,
                                             const std::filesystem::path& folder);

// One synthesis under the backend's lock: the WAV file written at `output_path`. Blocking; the
// caller runs it on the blocking pool.
InferenceResult<std::string> run_kokoro_synthesis(const SharedKokoro& backend, const std::string& text,
                                                  const std::string& voice, const std::string& output_path);

// One in-process image or video generation on an `mlx` schema with the capability. The Flux and
// LTX pipelines are not part of this build: both refuse at once, before anything is fetched.
boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> flux_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateImageRequest& request);
boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> ltx_attempt(
    const InferenceEngine& engine, const records::ModelSchema& schema, const records::GenerateVideoRequest& request);

}  // namespace vek::inference
