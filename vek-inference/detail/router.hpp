// Choosing a model by capability, for the requests that need one ability of a model (speech
// synthesis and transcription, image and video generation, classification) and never go
// through the adaptive router. The operations read the registry and, for the classify model,
// the local model folders; they keep no state, take no lock and may run on any thread. Lists
// hold copies of the registry's schemas; a list given without error is never empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/model.hpp"
#include "vek-inference/detail/hardware.hpp"
#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

// Every schema that may serve the capability, local-type before remote-type, ready before not,
// then well-known names, latency and size; or just the schema `requested` names (by id, then by
// name), whatever its source and readiness.
InferenceResult<std::vector<records::ModelSchema>> models_for_capability(const ModelRegistry& registry,
                                                                         records::ModelCapability capability,
                                                                         const std::optional<std::string>& requested);
// The local-type, available schemas with the capability, smallest first; or the named one.
InferenceResult<std::vector<records::ModelSchema>> pick_model_for_capability(
    const ModelRegistry& registry, records::ModelCapability capability, const std::optional<std::string>& requested);
// The repository to hand an external generator for `requested`: an `mlx` schema's `hf_repo`
// when it has the capability, the name itself for another known schema, none for an unknown one.
std::optional<std::string> mlx_repo_for(const ModelRegistry& registry, const std::optional<std::string>& requested,
                                        records::ModelCapability capability);

// The sort key of `models_for_capability`, compared field by field.
using CapabilitySortKey = std::array<uint64_t, 5>;
CapabilitySortKey capability_sort_key(records::ModelCapability capability, const records::ModelSchema& s);

// The smallest downloaded model of the Qwen3 ladder that fits the budget, starting at
// `requested`'s rung and going up, then down; `requested` itself when it fits or nothing does.
std::string pick_fitting_local_model(uint64_t budget_mb, std::string_view requested, const GgufModelTable& local_models);
// The small local text model that classifies.
std::string route_small_classify_model(const HardwareProfile& hardware, const GgufModelTable& local_models);

}  // namespace vek::inference
