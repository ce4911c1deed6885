// The model-management methods of VekRuntime: listing, pulling, removing and registering models.
#include "records/model.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/service.hpp"
#include "vek-inference/registry.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// Bodies of the model-management entries of VekRuntime. A call converts its text argument first,
// if it has one, then takes the inference engine from the object's members through engine_of and
// hands over the work. Results return as JSON text, a path or None, and a failed engine call
// becomes a Python exception carrying its text.
std::shared_ptr<inference::InferenceEngine> engine_of(PyObject* self) { return inference_engine(members_of(self)); }

PyObject* raise_inference(const inference::InferenceError& e) { return raise_runtime(e.text()); }

}  // namespace

VEK_ENTRY(list_models) {
  auto engine = engine_of(self);
  return from_str(inference::local_models_json(engine->list_models()));
}

VEK_ENTRY(pull_model) {
  auto name = to_str(args[0], "name");
  // A null return tells CPython that an exception is already set, so the engine is not even looked
  // up for a bad argument.
  if (!name) return nullptr;
  auto engine = engine_of(self);
  // The name is moved into the request and must not be read after this line.
  auto path = wait_interruptible(engine->pull_model(std::move(*name)));
  if (!path) return raise_inference(path.error());
  return from_str(utf8::lossy(path->string()));
}

VEK_ENTRY(remove_model) {
  auto name = to_str(args[0], "name");
  if (!name) return nullptr;
  auto engine = engine_of(self);
  auto removed = engine->remove_model(*name);
  if (!removed) return raise_inference(removed.error());
  return none();
}

VEK_ENTRY(list_models_unified) {
  auto engine = engine_of(self);
  return from_str(inference::model_summaries_json(engine->list_models_unified()));
}

VEK_ENTRY(register_model) {
  auto text = to_str(args[0], "schema_json");
  if (!text) return nullptr;
  // Nothing happens for a schema that does not read: no engine, no file.
  auto schema = records::ModelSchema::deserialize(*text);
  if (!schema) return raise(schema.error().wrapped("invalid model schema: "));
  auto engine = engine_of(self);
  auto stored = inference::persist_model_schema(*schema, engine->models_dir());
  // This error carries a plain message, so it goes to raise_runtime directly rather than through
  // raise_inference.
  if (!stored) return raise_runtime(stored.error().message);
  return none();
}

}  // namespace vek::py
