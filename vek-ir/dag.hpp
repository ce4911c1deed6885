// Dependency levels of a proposal's actions: lists of positions that may run at the same time,
// the levels running one after another, and the numbered keys they are computed from. Pure;
// any thread. A large proposal's records are read on threads of the runtime's blocking pool,
// which the first such call starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vek-ir/action.hpp"
#include "vek-ir/key_table.hpp"

namespace vek::ir {

// The state keys each action names, numbered, in flat arrays read in one pass over the
// records: a large proposal's records lie outside the cache, these arrays mostly within it.
struct ActionKeys {
  KeyTable keys;                   // every key named, numbered as first seen
  std::vector<uint32_t> write_key;  // by action: the string "key" of a state write, or kNone
  std::vector<uint32_t> dep_start;  // action j's dependency keys: deps[dep_start[j] .. dep_start[j + 1]]
  std::vector<uint32_t> deps;
  std::vector<uint32_t> effect_start;  // action j's expected-effect keys, likewise
  std::vector<uint32_t> effects;

  size_t action_count() const { return write_key.size(); }
};

// Panics past 2^32 - 1 actions or keys. A large proposal's records are read on several threads
// (`record_runs`); the numbering is the same.
ActionKeys gather_action_keys(const std::vector<Action>& actions);

// How a pass over the records of a proposal's actions splits them into runs of consecutive
// actions, read on several threads of the blocking pool (`run_parts`) and joined in order on the
// calling thread: one run, read on the calling thread alone, where the proposal is too small to
// gain from it or the process may use one processor only.
struct RecordRuns {
  size_t count;    // runs
  size_t length;   // actions per run; the last may be shorter
  size_t threads;  // at most, the calling thread's included
  size_t begin(size_t run) const { return run * length; }
};
RecordRuns record_runs(size_t action_count);

// The keys of a run of consecutive actions, read from their records and numbered within the
// run. A large proposal's records are read in runs on several threads, as one core waiting on
// memory would bound the pass, and the runs joined in order on one. A plain value.
class ActionKeyRun {
 public:
  explicit ActionKeyRun(size_t expected_actions = 0);
  void add(const Action& a);
  // Numbers a key named elsewhere in a record (a precondition's), attached to no action: the
  // run's own number, which the builder's add(run) maps to the joined one.
  uint32_t number(std::string_view key) { return keys_.intern(key); }

 private:
  friend class ActionKeysBuilder;
  struct Named {
    uint32_t deps;
    uint32_t effects;
    bool write;
  };
  KeyTable keys_;              // the run's own numbering
  std::vector<uint32_t> ids_;  // each action's dependencies, written key, then effects, in it
  std::vector<Named> named_;   // by action: how many of ids_ are its own
};

// The same one action (or one run of actions) at a time, in proposal order, for a pass that
// reads each record for more than its keys: `add` every action, then `finish`.
class ActionKeysBuilder {
 public:
  explicit ActionKeysBuilder(size_t action_count);
  void add(const Action& a);
  // Returns the joined numbers of the run's keys, by their numbers in the run.
  std::vector<uint32_t> add(const ActionKeyRun& run);
  // As ActionKeyRun::number, in the joined numbering.
  uint32_t number(std::string_view key) { return g_.keys.intern(key); }
  ActionKeys finish() &&;

 private:
  ActionKeys g_;
  uint32_t next_ = 0;
};

// Each level holds positions in ascending order; every position is in exactly one level. An
// action depends on the last writer of each key in its `state_dependencies` when that writer
// comes before it, and a state write on every earlier state write of the same key.
std::vector<std::vector<size_t>> execution_levels(const std::vector<Action>& actions);
// The same from the gathered keys of the actions.
std::vector<std::vector<size_t>> execution_levels(const ActionKeys& gathered);

}  // namespace vek::ir
