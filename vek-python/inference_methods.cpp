// The inference service's methods of VekRuntime that decide and report: the routing decision
// for a prompt, the outcome statistics, and the speech runtime's root folder.
#include "records/routing.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/service.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

VEK_ENTRY(route_model) {
  auto prompt = to_str(args[0], "prompt");
  if (!prompt) return nullptr;
  auto engine = inference_engine(members_of(self));
  auto decision = wait_released(engine->route_model(std::move(*prompt)));
  return from_str(decision.serialize());
}

VEK_ENTRY(model_stats) {
  auto engine = inference_engine(members_of(self));
  auto profiles = wait_released(engine->model_stats());
  return from_str(inference::profiles_json(profiles));
}

VEK_ENTRY(prepare_speech_runtime) {
  auto engine = inference_engine(members_of(self));
  return from_str(utf8::lossy(engine->prepare_speech_runtime().string()));
}

}  // namespace vek::py
