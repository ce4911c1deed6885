// State values as JSON text.
#include "vek-ir/detail/state_json.hpp"

#include "records/json/json.hpp"

namespace vek::ir {

// Moves state values between a store and JSON text. Input is parsed before the store is touched,
// so bad text leaves the state and its history unchanged.
Result<void> state_set_json(StateStore& store, std::string_view key, std::string_view value_json) {
  auto v = json::parse(value_json);
  if (!v) return fail(v.error());
  store.set(key, std::move(*v), "python");
  return {};
}

std::string state_get_json(const StateStore& store, std::string_view key) {
  auto v = store.get(key);
  // A missing key and a stored null read the same here.
  return v ? json::to_text(*v) : "null";
}

std::string state_snapshot_json(const StateStore& store) {
  // Writing from a copy keeps the store's lock free meanwhile.
  StateMap snap = store.snapshot();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : snap) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
  return out;
}

}  // namespace vek::ir
