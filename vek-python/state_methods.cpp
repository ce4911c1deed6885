// The state, tool, policy and event methods of VekRuntime.
#include "records/json/json.hpp"
#include "vek-engine/registry.hpp"
#include "vek-ir/policy.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// The reference lives only as long as the object's members. Methods that wait copy the shared
// pointer instead, which keeps the runtime alive by itself.
engine::Runtime& runtime_of(PyObject* self) { return *members_of(self).runtime; }

}  // namespace

VEK_ENTRY(state_set) {
  auto key = to_str(args[0], "key");
  if (!key) return nullptr;
  auto value_json = to_str(args[1], "value_json");
  if (!value_json) return nullptr;
  // Parsed before the store is touched, so malformed JSON raises and leaves the key as it was.
  auto value = json::parse(*value_json);
  if (!value) return raise(value.error());
  runtime_of(self).state->set(*key, std::move(*value), "python");
  return none();
}

VEK_ENTRY(state_get) {
  auto key = to_str(args[0], "key");
  if (!key) return nullptr;
  auto value = runtime_of(self).state->get(*key);
  // A missing key answers the text "null", just as a stored JSON null does; a caller that must
  // tell them apart needs state_exists.
  return from_str(value ? json::to_text(*value) : "null");
}

VEK_ENTRY(state_exists) {
  auto key = to_str(args[0], "key");
  if (!key) return nullptr;
  return from_bool(runtime_of(self).state->exists(*key));
}

VEK_ENTRY(state_snapshot) {
  // The text is built from one snapshot, not from separate reads of each key, so later writes
  // don't alter it halfway through. An empty state gives an object without members.
  ir::StateMap snapshot = runtime_of(self).state->snapshot();
  std::string text;
  json::Writer w(text);
  w.begin_object();
  for (const auto& [k, v] : snapshot) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  return from_str(text);
}

VEK_ENTRY(state_keys) { return from_str_list(runtime_of(self).state->keys()); }

VEK_ENTRY(register_tool) {
  auto name = to_str(args[0], "name");
  if (!name) return nullptr;
  // The copy holds the runtime for the whole wait, because the coroutine is handed only a
  // reference to it.
  auto runtime = members_of(self).runtime;
  wait_released(engine::register_tool(*runtime, std::move(*name)));
  return none();
}

VEK_ENTRY(register_policy) {
  auto name = to_str(args[0], "name");
  if (!name) return nullptr;
  auto rule = to_str(args[1], "rule");
  if (!rule) return nullptr;
  ir::RuleArgs rule_args;
  // The two arrays and the arguments run in parallel from args[2]: i = 0 reads args[2] into
  // target, i = 3 reads args[5] into value_json. A new rule argument must take the same position
  // in both arrays and in the signature, and the loop bound must grow with them.
  const char* names[] = {"target", "key", "pattern", "value_json"};
  std::optional<std::string>* slots[] = {&rule_args.target, &rule_args.key, &rule_args.pattern, &rule_args.value_json};
  for (size_t i = 0; i < 4; ++i) {
    auto v = to_opt_str(args[2 + i], names[i]);
    if (!v) return nullptr;
    *slots[i] = std::move(*v);
  }
  // The rule is built and checked before the runtime is involved, so an unacceptable one raises
  // and no policy is added.
  auto check = ir::make_rule(*rule, rule_args);
  if (!check) return raise(check.error());
  auto runtime = members_of(self).runtime;
  wait_released(engine::add_policy(*runtime, std::move(*name), std::move(*check)));
  return none();
}

VEK_ENTRY(event_count) {
  auto runtime = members_of(self).runtime;
  size_t n = wait_released(engine::event_count(*runtime));
  return from_u64(n);
}

}  // namespace vek::py
