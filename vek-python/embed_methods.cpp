// The embedding method of VekRuntime: document vectors of the engine's embedding model.
#include "records/generate.hpp"
#include "records/json/write.hpp"
#include "vek-inference/service.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// One array of numbers per vector, each the shortest form of its 32-bit value.
std::string vectors_json(const std::vector<std::vector<float>>& vectors) {
  std::string out;
  json::Writer w(out, json::NumberStyle::model);
  w.begin_array();
  for (const auto& v : vectors) {
    w.begin_array();
    for (float x : v) w.f32(x);
    w.end_array();
  }
  w.end_array();
  return out;
}

}  // namespace

VEK_ENTRY(embed) {
  auto texts = to_str_list(args[0], "texts");
  if (!texts) return nullptr;
  auto model = to_opt_str(args[1], "model");
  if (!model) return nullptr;
  records::EmbedRequest request;
  request.texts = std::move(*texts);
  request.model = std::move(*model);
  auto engine = inference_engine(members_of(self));
  auto vectors = wait_interruptible(engine->embed(std::move(request)));
  if (!vectors) return raise_runtime(vectors.error().text());
  return from_str(vectors_json(*vectors));
}

}  // namespace vek::py
