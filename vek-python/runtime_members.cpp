// Construction and release of a VekRuntime object's members.
#include "vek-python/runtime_members.hpp"

#include "vek-inference/service.hpp"

namespace vek::py {

RuntimeMembers* make_runtime_members() { return new RuntimeMembers(); }
void destroy_runtime_members(RuntimeMembers* m) { delete m; }

std::shared_ptr<inference::InferenceEngine> inference_engine(RuntimeMembers& m) {
  MutexLock lock(m.inference_mutex);
  if (!m.inference_engine) m.inference_engine = inference::InferenceEngine::create();
  return m.inference_engine;
}

}  // namespace vek::py
