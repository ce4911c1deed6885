// The runtime's key-value state with its change history.
//
// A StateStore is safe for concurrent use from any number of threads without outside
// synchronisation. It has two short thread locks, taken in the order values, then history; no
// operation waits on other work while holding them, so it may be used from asynchronous tasks
// and Python threads alike. Values are copied in and out: no reference into the map escapes.
// Nothing fails; a missing key is an absent value.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/time.hpp"
#include "vek-ir/state_view.hpp"

namespace vek::ir {

// A keyed hash of the key text, seeded per map, so key order is neither sorted nor stable
// between stores or runs.
struct SeededHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(std::string_view s) const;
};

using StateMap = std::unordered_map<std::string, json::Value, SeededHash, std::equal_to<>>;

// A map with fresh random hash keys.
StateMap new_state_map();

struct StateChange {
  std::string key;
  std::optional<json::Value> old;  // absent when the key was new
  json::Value new_value;
  std::string actor;  // "python", or the id of the writing action
  Timestamp timestamp;
  bool operator==(const StateChange&) const = default;
};

class StateStore final : public StateView {
 public:
  StateStore();

  std::optional<json::Value> get(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  bool is_pending(std::string_view) const override { return false; }

  // Stores a copy of `value` and appends the change record, which it also returns.
  StateChange set(std::string_view key, json::Value value, std::string_view actor);
  // Copies of all keys, in the map's iteration order.
  std::vector<std::string> keys() const;
  // A copy of the whole map (same hash seeding).
  StateMap snapshot() const;
  // Replaces the map by `snapshot` and cuts the history back to its first `history_len` entries
  // (left as it is when shorter). Both locks are held together, so a concurrent `set` lands
  // either wholly before (and is undone with its record) or wholly after (and keeps both).
  void restore(StateMap snapshot, size_t history_len);
  size_t history_len() const;
  // Copies of the entries from min(n, length) on, oldest first.
  std::vector<StateChange> changes_since(size_t n) const;

 private:
  mutable std::mutex values_mu_;
  StateMap values_;
  mutable std::mutex history_mu_;
  std::vector<StateChange> history_;
};

}  // namespace vek::ir
