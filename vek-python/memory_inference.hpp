// The model service that the memory methods hand their model calls to (skill repair, evolution
// and distillation): the object's inference engine seen through the memory engine's
// InferenceService interface. The object's own memory engine never holds it.
#pragma once

#include <memory>

#include "vek-memgine/inference_service.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

// Builds the object's inference engine when it does not exist yet (with the interpreter lock
// held), then answers its generation service; nothing while the inference engine cannot
// generate text.
std::shared_ptr<memgine::InferenceService> memory_inference_service(RuntimeMembers& m);

// The error of a memory method that must ask a model when there is no service to ask.
inline constexpr const char* kNoTextGeneration = "{} needs text generation, which this runtime cannot do yet";

}  // namespace vek::py
