// Verification in the order the findings are listed: count, repeated calls, the level walk,
// then write conflicts. One pass in proposal order reads each action's record for all of them
// (`survey`, in runs on several threads for a large proposal): it gathers the keys, counts the
// tool calls, copies and hashes the ids, notes each precondition's check and where the walk
// finds each action's preconditions and written values. The steps after it work on those
// compact arrays, so a large proposal's records, far outside the cache, are read about once;
// only the preconditions their checks cannot decide, and the values those compare, are read
// again, in level order. A large proposal's repeated calls, write conflicts (in two halves)
// and final state's keys are found on other threads beside the walk.
#include "vek-verify/verifier.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "records/json/json.hpp"
#include "vek-base/parallel_parts.hpp"
#include "vek-ir/action_prefetch.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/key_table.hpp"
#include "vek-ir/precondition.hpp"
#include "vek-verify/detail/action_ids.hpp"
#include "vek-verify/detail/messages.hpp"

namespace vek::verify {

namespace {

using ir::Action;
using ir::ActionType;
using ir::KeyTable;

// The written keys of the final state in the map's order, each with a null value for now: every
// key an action writes is among the gathered keys, so the map can be made from them beside the
// walk, which then only has its values copied in. Most of the final state's cost is the making
// of its nodes, which a large proposal's would otherwise add to the walk's.
struct WrittenKeys {
  json::Object state;
  std::vector<json::Value*> value;  // by gathered key number: its value in `state`, or null when unwritten
};

// The written keys go in in the map's order, each placed by a hint at the end, in constant time,
// where in first-seen order each would walk the tree from its root. They are sorted by their
// first 8 bytes, read as one big-endian number (zero-padded, which orders as the bytes do), and
// by the whole key on a tie.
WrittenKeys written_keys(const ir::ActionKeys& g) {
  constexpr uint32_t kNone = KeyTable::kNone;
  WrittenKeys out;
  out.value.assign(g.keys.size(), nullptr);
  std::vector<uint8_t> written(g.keys.size(), 0);
  for (uint32_t key : g.write_key)
    if (key != kNone) written[key] = 1;
  for (uint32_t key : g.effects) written[key] = 1;
  auto prefix_of = [](std::string_view key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
    uint64_t p = 0;
    for (unsigned char b : bytes) p = p << 8 | b;
    return p;
  };
  struct Written {
    uint64_t prefix;
    uint32_t id;
  };
  std::vector<Written> sorted;
  for (uint32_t id = 0; id < written.size(); ++id)
    if (written[id]) sorted.push_back({prefix_of(g.keys.key(id)), id});
  std::sort(sorted.begin(), sorted.end(), [&](const Written& a, const Written& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return json::KeyOrder()(g.keys.key(a.id), g.keys.key(b.id));
  });
  for (const Written& w : sorted)
    out.value[w.id] = &out.state.emplace_hint(out.state.end(), std::string(g.keys.key(w.id)), json::Value())->second;
  return out;
}

// The state as the walk imagines it. Every key an action writes is among the gathered keys, so
// those keys' values are reached by their number without hashing; the initial state's other
// keys, which nothing writes, stay in their own map. A written value is held as a pointer into
// the proposal and copied only into the final state: the walk reads it only where a
// precondition compares it.
class SimulatedState final : public ir::StateView {
 public:
  SimulatedState(json::Object initial, const KeyTable& keys)
      : keys_(keys), values_(keys.size(), nullptr), initial_(std::move(initial)) {
    for (const auto& [k, v] : initial_)
      if (uint32_t id = keys_.find(k); id != KeyTable::kNone) values_[id] = &v;
  }
  std::optional<json::Value> get(std::string_view key) const override {
    if (const json::Value* v = find(key)) return *v;
    return std::nullopt;
  }
  bool exists(std::string_view key) const override { return find(key) != nullptr; }
  bool exists(uint32_t id) const { return values_[id] != nullptr; }
  bool is_pending(std::string_view) const override { return false; }
  // `v` must outlive the state.
  void put(uint32_t id, const json::Value* v) { values_[id] = v; }
  // The final state: `written`, made from the same gathered keys, with the values the walk left
  // and the initial state's unwritten keys.
  json::Object take(WrittenKeys written) {
    json::Object out = std::move(written.state);
    // By key number, near the order the values lie in the proposal's records; the nodes they go
    // to are in no order either follows.
    for (uint32_t id = 0; id < values_.size(); ++id) {
      if (id + kValuesAhead < values_.size() && written.value[id + kValuesAhead]) {
        __builtin_prefetch(values_[id + kValuesAhead]);
        __builtin_prefetch(written.value[id + kValuesAhead], 1);
      }
      if (json::Value* to = written.value[id]) *to = *values_[id];
    }
    auto next = out.begin();
    for (auto& [key, v] : initial_) {
      while (next != out.end() && json::KeyOrder()(next->first, key)) ++next;
      if (next != out.end() && !json::KeyOrder()(key, next->first)) continue;  // written over
      next = std::next(out.emplace_hint(next, key, std::move(v)));
    }
    return out;
  }

 private:
  static constexpr size_t kValuesAhead = 8;
  const json::Value* find(std::string_view key) const {
    if (uint32_t id = keys_.find(key); id != KeyTable::kNone) return values_[id];
    auto it = initial_.find(key);
    return it == initial_.end() ? nullptr : &it->second;
  }
  const KeyTable& keys_;
  std::vector<const json::Value*> values_;  // by gathered key number; null when absent
  json::Object initial_;
};

const char* const kError = "error";
const char* const kWarning = "warning";
const json::Value kNullValue;  // what a state write without a "value" puts

void add(VerifyReport& report, std::string_view id, const char* severity, std::string message) {
  report.issues.push_back({std::string(id), severity, std::move(message)});
}

void append_call_key(std::string& key, const Action& action) {
  if (action.tool) key += *action.tool;
  key += ':';
  // Parameters are an ordered map, so equal maps always give the same text.
  json::Writer w(key);
  json::write(w, action.parameters);
}

enum class ToolFinding : uint8_t { none, no_tool, not_registered };

// A precondition as the survey read it: whether the walk can tell it holds from the simulated
// state alone, by the gathered number of its key, without reading the record again. The others,
// and any that fails, are evaluated from the record.
struct Check {
  enum class Op : uint8_t { exists, not_exists, other };
  uint32_t key = KeyTable::kNone;  // gathered number; for `other`, none
  Op op = Op::other;
};

Check::Op check_op(std::string_view op) {
  if (op == "exists") return Check::Op::exists;
  if (op == "not_exists") return Check::Op::not_exists;
  return Check::Op::other;
}

// What the level walk needs of one action besides its gathered keys. Left unset when made
// (`read_action` sets every member), so that a large proposal's are first written by the
// threads that read the records rather than cleared on the calling thread before them.
struct WalkFacts {
  std::span<const ir::Precondition> preconditions;
  const json::Value* written;  // the value a state write puts, else null
  uint32_t first_check;        // its preconditions' checks, one each, from the run's (Survey::check)
  ToolFinding tool;
};

// A plain array of `n` facts, not cleared.
class FactsArray {
 public:
  explicit FactsArray(size_t n = 0) : facts_(std::make_unique_for_overwrite<WalkFacts[]>(n)), size_(n) {}
  WalkFacts& operator[](size_t i) { return facts_[i]; }
  const WalkFacts& operator[](size_t i) const { return facts_[i]; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<WalkFacts[]> facts_;
  size_t size_;
};

// Call keys numbered as first seen, and how many calls bear each.
struct CallCounts {
  KeyTable keys = KeyTable();
  std::vector<uint32_t> counts;  // by call key number

  void add(uint32_t id, uint32_t calls) {
    if (id >= counts.size()) counts.push_back(0);
    counts[id] += calls;
  }
  void add(std::string_view key) { add(keys.intern(key), 1); }
  // `other`'s calls after these.
  void add(const CallCounts& other) {
    const std::vector<uint32_t> id = keys.intern_all(other.keys);  // by other's numbers
    for (uint32_t j = 0; j < id.size(); ++j) add(id[j], other.counts[j]);
  }
};

// Everything the steps after the pass over the records read, in compact arrays by position.
struct Survey {
  ir::ActionKeys keys;
  ActionIds ids;
  FactsArray facts;
  std::vector<Check> checks;  // every action's preconditions, in order
  // Where each run's checks begin in `checks`, and the actions a run reads: a run's facts count
  // their checks from its first, so that joining it leaves them as they are.
  std::vector<uint32_t> check_base{0};
  size_t run_length = SIZE_MAX;
  std::vector<const json::Value*> effect_values;  // beside keys.effects
  CallCounts calls;

  // The checks of the action at `index`, whose facts are `f`, one for each precondition.
  const Check* check(size_t index, const WalkFacts& f) const {
    return checks.data() + check_base[index / run_length] + f.first_check;
  }
  // A large proposal's call counts, run by run, for `join_calls` to add to `calls`: joined on the
  // thread that reads the ids, the thousands of call keys would lengthen the pass over the records.
  std::vector<CallCounts> call_runs;
};

// What the survey notes of a proposal read in one pass: straight into the survey.
struct OnePass {
  ir::ActionKeysBuilder& keys;
  Survey& s;
  ActionIds& ids = s.ids;
  std::vector<Check>& checks = s.checks;
  std::vector<const json::Value*>& effect_values = s.effect_values;
  CallCounts& calls = s.calls;
};

// What it notes of a run of actions read on a thread of its own, for `join_run` to add.
struct SurveyRun {
  ir::ActionKeyRun keys;
  ActionIds ids;
  std::vector<Check> checks;  // keys numbered in the run, first_check counted from the run's first
  std::vector<const json::Value*> effect_values;
  CallCounts calls;
};

// One action's record, read for every later step: its facts, and through `notes` its keys, id,
// effect values and call key. `text` is a buffer for the call key.
template <class Notes>
void read_action(const Action& a, const ToolNames* tool_names, WalkFacts& f, Notes& notes, std::string& text) {
  notes.keys.add(a);
  notes.ids.push_back(a.id);
  f = {a.preconditions, nullptr, static_cast<uint32_t>(notes.checks.size()), ToolFinding::none};
  for (const auto& p : a.preconditions) {
    Check& c = notes.checks.emplace_back();
    c.op = check_op(p.op);
    if (c.op != Check::Op::other) c.key = notes.keys.number(p.key);
  }
  // The condition under which the action has a gathered write key.
  if (a.type == ActionType::state_write && a.key_param()) {
    const json::Value* v = a.param("value");
    f.written = v ? v : &kNullValue;
  }
  for (const auto& [k, v] : a.expected_effects) notes.effect_values.push_back(&v);
  if (a.type != ActionType::tool_call) return;
  if (!a.tool) {
    f.tool = ToolFinding::no_tool;
    return;
  }
  if (tool_names && !tool_names->contains(*a.tool)) f.tool = ToolFinding::not_registered;
  text.clear();
  append_call_key(text, a);
  notes.calls.add(text);
}

// Adds a run's notes after those of the runs before it, all but its call counts, which it hands
// over to be joined later.
void join_run(SurveyRun& run, ir::ActionKeysBuilder& keys, Survey& s) {
  const std::vector<uint32_t> id = keys.add(run.keys);  // by the run's numbers
  s.check_base.push_back(static_cast<uint32_t>(s.checks.size()));
  for (Check c : run.checks) {
    if (c.key != KeyTable::kNone) c.key = id[c.key];
    s.checks.push_back(c);
  }
  s.ids.append(run.ids);
  s.effect_values.insert(s.effect_values.end(), run.effect_values.begin(), run.effect_values.end());
  s.call_runs.push_back(std::move(run.calls));
}

// The runs' call counts in order, into `calls`; the first run's numbering is already the joined one.
void join_calls(Survey& s) {
  for (CallCounts& run : s.call_runs) {
    if (s.calls.counts.empty()) {
      s.calls = std::move(run);
    } else {
      s.calls.add(run);
    }
  }
  s.call_runs.clear();
}

// The one pass over the records in proposal order: a large proposal's records lie outside the
// cache, so each is read here for every later step but the precondition checks. A large
// proposal's are read in `runs` on several threads and joined in order, to the same survey.
Survey survey(const std::vector<Action>& actions, const ToolNames* tool_names, const ir::RecordRuns& runs) {
  const size_t n = actions.size();
  ir::ActionKeysBuilder keys(n);
  Survey s;
  s.ids = ActionIds(n);
  s.facts = FactsArray(n);
  if (runs.count == 1) {
    OnePass notes{keys, s};
    std::string text;  // the table keeps its own copy of each call key, so one buffer serves all
    for (size_t i = 0; i < n; ++i) {
      ir::prefetch_ahead(actions, i);
      read_action(actions[i], tool_names, s.facts[i], notes, text);
    }
  } else {
    std::vector<SurveyRun> read(runs.count);
    s.check_base.clear();
    s.run_length = runs.length;
    run_parts(
        runs.count, runs.threads,
        [&](size_t k) {
          const size_t begin = runs.begin(k), end = std::min(n, begin + runs.length);
          SurveyRun run{ir::ActionKeyRun(end - begin), ActionIds(end - begin), {}, {}, {}};
          std::string text;
          for (size_t i = begin; i < end; ++i) {
            ir::prefetch_ahead(actions, i);
            read_action(actions[i], tool_names, s.facts[i], run, text);
          }
          read[k] = std::move(run);
        },
        [&](size_t k) {
          join_run(read[k], keys, s);
          read[k] = SurveyRun();
        });
  }
  s.keys = std::move(keys).finish();
  return s;
}

// Repeated tool calls, in the order the call keys first occur.
void report_repeated_calls(const Survey& s, VerifyReport& report) {
  for (uint32_t id = 0; id < s.calls.counts.size(); ++id) {
    uint32_t count = s.calls.counts[id];
    if (count < 2) continue;
    std::string_view key = s.calls.keys.key(id);
    std::string_view name = key.substr(0, key.find(':'));
    if (count == 2) {
      add(report, "proposal", kWarning, msg::duplicate_call(name, count));
    } else {
      add(report, "proposal", kError, msg::repeated_call(name, count));
    }
  }
}

using Levels = std::vector<std::vector<size_t>>;

// The levels as the report lists them, by action id. After the walk, which does not read them.
std::vector<std::vector<std::string>> level_ids(const Survey& s, const Levels& levels) {
  std::vector<std::vector<std::string>> out;
  out.reserve(levels.size());
  for (const auto& level : levels) {
    auto& ids = out.emplace_back();
    ids.reserve(level.size());
    for (size_t index : level) ids.emplace_back(s.ids[static_cast<uint32_t>(index)]);
  }
  return out;
}

// The walk reads each action's facts in level order, which for a large proposal's lie outside a
// core's cache: they are asked for some actions ahead. A small proposal's are in the cache.
constexpr size_t kAskAheadFrom = 2048, kFactsAhead = 16;

// The level walk: each action's findings see the state left by the actions before it. A
// precondition that holds by its check is not read again.
void walk_levels(const std::vector<Action>& actions, const Survey& s, const Levels& levels, SimulatedState& state,
                 VerifyReport& report) {
  const ir::ActionKeys& g = s.keys;
  const bool ask_ahead = s.facts.size() >= kAskAheadFrom;
  for (const auto& level : levels) {
    for (size_t k = 0; k < level.size(); ++k) {
      if (ask_ahead && k + kFactsAhead < level.size()) __builtin_prefetch(&s.facts[level[k + kFactsAhead]]);
      const size_t index = level[k];
      const WalkFacts& f = s.facts[index];
      const std::string_view id = s.ids[static_cast<uint32_t>(index)];
      for (size_t j = 0; j < f.preconditions.size(); ++j) {
        const Check c = s.check(index, f)[j];
        if (c.op == Check::Op::exists && state.exists(c.key)) continue;
        if (c.op == Check::Op::not_exists && !state.exists(c.key)) continue;
        if (auto why = ir::evaluate_precondition(f.preconditions[j], state))
          add(report, id, kError, msg::precondition_will_fail(*why));
      }
      // The gathered dependency keys are the action's own, in its order, with their texts.
      for (uint32_t d = g.dep_start[index]; d < g.dep_start[index + 1]; ++d)
        if (!state.exists(g.deps[d])) add(report, id, kError, msg::dependency_unavailable(g.keys.key(g.deps[d])));
      if (f.tool == ToolFinding::no_tool) add(report, id, kError, std::string(msg::kNoTool));
      if (f.tool == ToolFinding::not_registered) add(report, id, kError, msg::tool_not_registered(*actions[index].tool));
      if (uint32_t key = g.write_key[index]; key != KeyTable::kNone) state.put(key, f.written);
      for (uint32_t e = g.effect_start[index]; e < g.effect_start[index + 1]; ++e) state.put(g.effects[e], s.effect_values[e]);
    }
  }
}

// Writers of each key, in proposal order, once per action; keys numbered in the order they are
// first written. Flat arrays instead of one small list per key.
struct Writers {
  std::vector<uint32_t> key;    // the gathered key of each written one
  std::vector<uint32_t> start;  // written key w's writers: writer[start[w] .. start[w + 1]]
  std::vector<uint32_t> writer;

  size_t count(uint32_t w) const { return start[w + 1] - start[w]; }
};

// Collected as (key, action) pairs, then grouped by key with a stable counting sort.
Writers group_writers(const ir::ActionKeys& g) {
  Writers out;
  std::vector<uint32_t> written_id(g.keys.size(), KeyTable::kNone);  // by gathered key
  std::vector<uint32_t> pair_key, pair_action, last_noted;  // last_noted: by written key, for once per action
  auto note_writer = [&](uint32_t key, uint32_t i) {
    uint32_t& id = written_id[key];
    if (id == KeyTable::kNone) {
      id = static_cast<uint32_t>(out.key.size());
      out.key.push_back(key);
      last_noted.push_back(KeyTable::kNone);
    }
    if (last_noted[id] == i) return;
    last_noted[id] = i;
    pair_key.push_back(id);
    pair_action.push_back(i);
  };
  for (uint32_t i = 0; i < g.action_count(); ++i) {
    if (uint32_t key = g.write_key[i]; key != KeyTable::kNone) note_writer(key, i);
    for (uint32_t e = g.effect_start[i]; e < g.effect_start[i + 1]; ++e) note_writer(g.effects[e], i);
  }
  const size_t key_count = out.key.size();
  out.start.assign(key_count + 1, 0);
  for (uint32_t id : pair_key) ++out.start[id + 1];
  for (size_t id = 0; id < key_count; ++id) out.start[id + 1] += out.start[id];
  out.writer.resize(pair_key.size());
  std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
  for (size_t p = 0; p < pair_key.size(); ++p) out.writer[fill[pair_key[p]]++] = pair_action[p];
  return out;
}

// Write conflicts: a pair conflicts when neither of its writers declares the key, so the pairs
// of a key are those among its undeclaring writers, listed up to the limit, the rest only
// counted. Declared dependencies are looked up by action id, a later action with the same id
// replacing the earlier; only writers of keys written more than once need them. Those of the
// written keys [begin, end) of `w`, in their order: the conflicts and their issues into
// `report`, the issues of the pairs not listed into `unlisted`.
void report_conflicts(const Survey& s, const Writers& w, uint32_t begin, uint32_t end, VerifyReport& report,
                      std::vector<VerifyIssue>& unlisted_issues) {
  const ir::ActionKeys& g = s.keys;
  std::vector<uint32_t> asked;  // the writers of keys written more than once, key by key
  for (uint32_t k = begin; k < end; ++k)
    if (w.count(k) > 1) asked.insert(asked.end(), w.writer.begin() + w.start[k], w.writer.begin() + w.start[k + 1]);
  if (asked.empty()) return;
  const std::vector<uint32_t> declaring = s.ids.last_of_same_id(asked);  // beside asked
  auto declares = [&](uint32_t action, uint32_t key) {
    const uint32_t* deps = g.deps.data();
    return std::find(deps + g.dep_start[action], deps + g.dep_start[action + 1], key) != deps + g.dep_start[action + 1];
  };

  std::vector<uint32_t> undeclared;  // writers of the key at hand
  std::vector<std::pair<std::string, uint64_t>> unlisted;  // key, pairs not listed
  size_t next = 0;  // into asked
  size_t most_listed = 0;  // were no writer declaring
  for (uint32_t k = begin; k < end; ++k) {
    const uint64_t c = w.count(k);
    most_listed += std::min(c * (c - 1) / 2, kConflictsListedPerKey);
  }
  report.conflicts.reserve(most_listed);
  for (uint32_t k = begin; k < end; ++k) {
    if (w.count(k) < 2) continue;
    undeclared.clear();
    for (uint32_t e = w.start[k]; e < w.start[k + 1]; ++e, ++next)
      if (!declares(declaring[next], w.key[k])) undeclared.push_back(w.writer[e]);
    const std::string_view key = g.keys.key(w.key[k]);
    const uint64_t d = undeclared.size();
    const uint64_t pairs = d < 2 ? 0 : d * (d - 1) / 2;
    uint64_t listed = 0;
    for (size_t i = 0; i + 1 < undeclared.size() && listed < kConflictsListedPerKey; ++i)
      for (size_t j = i + 1; j < undeclared.size() && listed < kConflictsListedPerKey; ++j, ++listed)
        report.conflicts.push_back({std::string(s.ids[undeclared[i]]), std::string(s.ids[undeclared[j]]), std::string(key)});
    if (pairs > listed) unlisted.emplace_back(std::string(key), pairs - listed);
  }
  report.issues.reserve(report.issues.size() + report.conflicts.size());
  for (const auto& c : report.conflicts) add(report, c.earlier, kWarning, msg::write_conflict(c.key, c.later));
  for (const auto& [key, more] : unlisted)
    unlisted_issues.push_back({"proposal", kWarning, msg::conflicts_not_listed(key, more)});
}

}  // namespace

std::string call_key(const Action& action) {
  std::string key;
  append_call_key(key, action);
  return key;
}

VerifyReport verify_proposal(const ir::ActionProposal& proposal, json::Object initial_state,
                             const ToolNames* tool_names, size_t max_actions) {
  const auto& actions = proposal.actions;
  VerifyReport report;
  if (actions.size() > max_actions) add(report, actions[0].id, kWarning, msg::excessive_actions(actions.size(), max_actions));

  const ir::RecordRuns runs = ir::record_runs(actions.size());
  Survey s = survey(actions, tool_names, runs);
  SimulatedState state(std::move(initial_state), s.keys.keys);
  // The repeated calls, the write conflicts and the final state's keys read only the survey (the
  // calls only its call counts, which nothing else reads), so a large proposal's are found on
  // threads of the blocking pool while the levels are made and walked on another; their
  // findings are listed in the same order all the same. Its conflicts, the longest of these,
  // are found in two halves of the written keys, each on a thread of its own.
  const size_t walk_from = report.issues.size();
  const size_t halves = runs.count > 1 ? 2 : 1;
  VerifyReport repeated, conflicts[2];  // their issues, and the conflicts
  std::vector<VerifyIssue> unlisted[2];
  WrittenKeys written;
  const size_t parts = 3 + halves;
  run_parts(parts, runs.count > 1 ? std::min(parts, runs.threads) : 1, [&](size_t part) {
    if (part == 0) {
      const Levels levels = ir::execution_levels(s.keys);
      walk_levels(actions, s, levels, state, report);
      report.execution_levels = level_ids(s, levels);
    } else if (part <= halves) {
      const Writers w = group_writers(s.keys);
      const size_t keys = w.key.size(), half = part - 1;
      report_conflicts(s, w, static_cast<uint32_t>(keys * half / halves), static_cast<uint32_t>(keys * (half + 1) / halves),
                       conflicts[half], unlisted[half]);
    } else if (part == halves + 1) {
      written = written_keys(s.keys);
    } else {
      join_calls(s);
      report_repeated_calls(s, repeated);
    }
  });
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  report.issues.insert(report.issues.begin() + static_cast<std::ptrdiff_t>(walk_from),
                       std::make_move_iterator(repeated.issues.begin()), std::make_move_iterator(repeated.issues.end()));
  report.simulated_state = state.take(std::move(written));
  report.conflicts = std::move(conflicts[0].conflicts);
  append(report.conflicts, conflicts[1].conflicts);
  report.issues.reserve(report.issues.size() + conflicts[0].issues.size() + conflicts[1].issues.size() +
                        unlisted[0].size() + unlisted[1].size());
  for (auto* from : {&conflicts[0].issues, &conflicts[1].issues, &unlisted[0], &unlisted[1]}) append(report.issues, *from);

  report.valid = true;
  for (const auto& issue : report.issues)
    if (issue.severity == kError) report.valid = false;
  return report;
}

}  // namespace vek::verify
