// The memory engine's view of a runtime's inference engine: `memgine::InferenceService` over
// `inference::InferenceEngine`, so grounded generation (and any memory step that generates)
// runs through the one generation road. Holds the engine by a shared handle; safe from any
// number of coroutines at once, as the engine is.
#pragma once

#include <memory>

#include "vek-memgine/inference_service.hpp"

namespace vek::inference {
class InferenceEngine;
}

namespace vek::py {

std::shared_ptr<memgine::InferenceService> memory_inference_service(std::shared_ptr<inference::InferenceEngine> engine);

}  // namespace vek::py
