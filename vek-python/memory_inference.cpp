// The memory methods' model service.
#include "vek-python/memory_inference.hpp"

namespace vek::py {

std::shared_ptr<memgine::InferenceService> memory_inference_service(RuntimeMembers& m) {
  inference_engine(m);
  // The inference engine offers no text generation yet; its adapter to the memory engine's
  // interface comes with it.
  return nullptr;
}

}  // namespace vek::py
