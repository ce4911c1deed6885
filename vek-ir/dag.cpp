// Dependency levels. One pass over the actions numbers their keys and copies what the levels
// need (written keys, dependency keys) into flat arrays (`gather_action_keys`, or a caller's own
// pass through `ActionKeysBuilder`), asking for the records ahead of use; the second pass runs
// over those arrays alone, so a large proposal's records are read from memory once. A large
// proposal's first pass reads and numbers its keys in runs on several threads, and joins the
// runs' numbers on one, in order; the numbering stays first-seen. The second pass walks the
// actions in order, keeping the latest writer so far of every key, and gives each action one
// more than the highest level among its dependencies. Writes to one key form a chain, so the
// latest earlier write of that key stands for all.
#include "vek-ir/dag.hpp"

#include "vek-base/error.hpp"
#include "vek-base/parallel_parts.hpp"
#include "vek-base/processors.hpp"
#include "vek-ir/action_prefetch.hpp"
#include "vek-ir/key_table.hpp"

namespace vek::ir {

namespace {

// Checked before the arrays are sized by it.
size_t fitting_positions(size_t n) {
  if (n >= KeyTable::kNone) panic("execution_levels: {} actions do not fit 32-bit positions", n);
  return n;
}

}  // namespace

// One core reading a proposal's records waits on memory; several together are bounded by it
// (measured here, 100,000 actions read on 8 threads took 0.4 of the time on one). Split only
// from 32,768 actions, below which the split measured slower than one pass. Runs of 4,096
// actions, several per thread, let the calling thread join the first runs while the later are
// still read, and hand-offs of some microseconds stay small beside each.
RecordRuns record_runs(size_t n) {
  constexpr size_t kSplitFrom = 32768, kActionsPerRun = 4096, kMostThreads = 8;
  // Every proposal's levels ask here: a small one costs no system call to count processors.
  if (n < kSplitFrom) return {1, n, 1};
  const size_t threads = std::min(kMostThreads, usable_processors());
  // On one processor the runs would only add their joins to the single pass.
  if (threads == 1) return {1, n, 1};
  return {(n + kActionsPerRun - 1) / kActionsPerRun, kActionsPerRun, threads};
}

// About one key per action, as in the builder below; a run's table stays within a core's cache.
ActionKeyRun::ActionKeyRun(size_t expected_actions) : keys_(expected_actions) { named_.reserve(expected_actions); }

void ActionKeyRun::add(const Action& a) {
  Named& n = named_.emplace_back(Named{static_cast<uint32_t>(a.state_dependencies.size()),
                                      static_cast<uint32_t>(a.expected_effects.size()), false});
  for (const auto& dep : a.state_dependencies) ids_.push_back(keys_.intern(dep));
  if (a.type == ActionType::state_write)
    if (const std::string* k = a.key_param()) {
      ids_.push_back(keys_.intern(*k));
      n.write = true;
    }
  for (const auto& [k, v] : a.expected_effects) ids_.push_back(keys_.intern(k));
}

ActionKeysBuilder::ActionKeysBuilder(size_t n)
    // About one key per action (a state write's) up to 4,096, grown beyond as keys come: a table
    // sized for one key per action of a large proposal would spread its keys over more memory
    // than the cache holds.
    : g_{KeyTable(std::min<size_t>(fitting_positions(n), 4096)), std::vector<uint32_t>(n, KeyTable::kNone),
         std::vector<uint32_t>(n + 1), {}, std::vector<uint32_t>(n + 1), {}} {}

// Inlined into the levels' own loop below, where a call per action would cost more than the step.
[[gnu::always_inline]] void ActionKeysBuilder::add(const Action& a) {
  const uint32_t i = next_++;
  g_.dep_start[i] = static_cast<uint32_t>(g_.deps.size());
  g_.effect_start[i] = static_cast<uint32_t>(g_.effects.size());
  for (const auto& dep : a.state_dependencies) g_.deps.push_back(g_.keys.intern(dep));
  if (a.type == ActionType::state_write)
    if (const std::string* k = a.key_param()) g_.write_key[i] = g_.keys.intern(*k);
  for (const auto& [k, v] : a.expected_effects) g_.effects.push_back(g_.keys.intern(k));
}

// A run numbers its keys in the order of their first sight in it, so the keys new here are
// numbered in the order `add(const Action&)` would give them.
std::vector<uint32_t> ActionKeysBuilder::add(const ActionKeyRun& run) {
  std::vector<uint32_t> id = g_.keys.intern_all(run.keys_);  // by the run's numbers
  const uint32_t* next = run.ids_.data();
  for (const auto& named : run.named_) {
    const uint32_t i = next_++;
    g_.dep_start[i] = static_cast<uint32_t>(g_.deps.size());
    g_.effect_start[i] = static_cast<uint32_t>(g_.effects.size());
    for (uint32_t d = 0; d < named.deps; ++d) g_.deps.push_back(id[*next++]);
    if (named.write) g_.write_key[i] = id[*next++];
    for (uint32_t e = 0; e < named.effects; ++e) g_.effects.push_back(id[*next++]);
  }
  return id;
}

ActionKeys ActionKeysBuilder::finish() && {
  constexpr uint32_t kNone = KeyTable::kNone;
  if (g_.deps.size() >= kNone || g_.effects.size() >= kNone)
    panic("execution_levels: {} keys do not fit 32-bit positions", g_.deps.size() + g_.effects.size());
  g_.dep_start[next_] = static_cast<uint32_t>(g_.deps.size());
  g_.effect_start[next_] = static_cast<uint32_t>(g_.effects.size());
  return std::move(g_);
}

ActionKeys gather_action_keys(const std::vector<Action>& actions) {
  const size_t n = actions.size();
  ActionKeysBuilder keys(n);
  const RecordRuns runs = record_runs(n);
  if (runs.count == 1) {
    for (size_t i = 0; i < n; ++i) {
      prefetch_level_reads_ahead(actions, i);
      keys.add(actions[i]);
    }
    return std::move(keys).finish();
  }
  std::vector<ActionKeyRun> read(runs.count);
  run_parts(
      runs.count, runs.threads,
      [&](size_t k) {
        const size_t begin = runs.begin(k), end = std::min(n, begin + runs.length);
        ActionKeyRun run(end - begin);
        for (size_t i = begin; i < end; ++i) {
          prefetch_level_reads_ahead(actions, i);
          run.add(actions[i]);
        }
        read[k] = std::move(run);
      },
      [&](size_t k) {
        keys.add(read[k]);
        read[k] = ActionKeyRun();
      });
  return std::move(keys).finish();
}

std::vector<std::vector<size_t>> execution_levels(const std::vector<Action>& actions) {
  if (actions.empty()) return {};
  return execution_levels(gather_action_keys(actions));
}

std::vector<std::vector<size_t>> execution_levels(const ActionKeys& g) {
  const size_t n = g.action_count();
  if (n == 0) return {};
  constexpr uint32_t kNone = KeyTable::kNone;
  const auto& [keys, write_key, dep_start, deps, effect_start, effects] = g;
  std::vector<uint32_t> level(n, 0);
  std::vector<uint32_t> last_writer(keys.size(), kNone);  // latest writer so far, by key number
  std::vector<uint32_t> chain_level(keys.size(), kNone);  // level of the latest state write per key
  uint32_t depth = 0;
  for (uint32_t j = 0; j < n; ++j) {
    uint32_t lv = 0;
    for (uint32_t d = dep_start[j]; d < dep_start[j + 1]; ++d)
      if (uint32_t w = last_writer[deps[d]]; w != kNone) lv = std::max(lv, level[w] + 1);
    if (uint32_t id = write_key[j]; id != kNone) {
      if (chain_level[id] != kNone) lv = std::max(lv, chain_level[id] + 1);
      chain_level[id] = lv;
    }
    level[j] = lv;
    depth = std::max(depth, lv + 1);
    // Only now is the action a writer: its own writes are no dependency of its own.
    if (uint32_t id = write_key[j]; id != kNone) last_writer[id] = j;
    for (uint32_t e = effect_start[j]; e < effect_start[j + 1]; ++e) last_writer[effects[e]] = j;
  }

  std::vector<size_t> sizes(depth, 0);
  for (size_t j = 0; j < n; ++j) ++sizes[level[j]];
  std::vector<std::vector<size_t>> levels(depth);
  for (size_t d = 0; d < depth; ++d) levels[d].reserve(sizes[d]);
  for (size_t j = 0; j < n; ++j) levels[level[j]].push_back(j);
  return levels;
}

}  // namespace vek::ir
