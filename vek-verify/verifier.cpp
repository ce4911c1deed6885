// Verification in the order the findings are listed: count, repeated calls, the level walk,
// then write conflicts.
#include "vek-verify/verifier.hpp"

#include <algorithm>
#include <string_view>

#include "records/json/json.hpp"
#include "vek-ir/action_prefetch.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/key_table.hpp"
#include "vek-ir/precondition.hpp"
#include "vek-verify/messages.hpp"

namespace vek::verify {

namespace {

using ir::Action;
using ir::ActionType;
using ir::KeyTable;

// The state as the walk imagines it. Every key an action writes is among the gathered keys, so
// those keys' values sit in one array by their number and the walk reaches them without hashing;
// the initial state's other keys, which nothing writes, stay in their own map.
class SimulatedState final : public ir::StateView {
 public:
  SimulatedState(json::Object initial, const ir::ActionKeys& gathered)
      : keys_(gathered.keys), values_(gathered.keys.size()) {
    for (auto& [k, v] : initial) {
      if (uint32_t id = keys_.find(k); id != KeyTable::kNone) {
        values_[id] = std::move(v);
      } else {
        unwritten_.emplace(k, std::move(v));
      }
    }
  }
  std::optional<json::Value> get(std::string_view key) const override {
    if (const json::Value* v = find(key)) return *v;
    return std::nullopt;
  }
  bool exists(std::string_view key) const override { return find(key) != nullptr; }
  bool exists(uint32_t id) const { return values_[id].has_value(); }
  bool is_pending(std::string_view) const override { return false; }
  void put(uint32_t id, json::Value v) { values_[id] = std::move(v); }
  json::Object take() {
    json::Object out = std::move(unwritten_);
    for (uint32_t id = 0; id < values_.size(); ++id)
      if (values_[id]) out.insert_or_assign(std::string(keys_.key(id)), std::move(*values_[id]));
    return out;
  }

 private:
  const json::Value* find(std::string_view key) const {
    if (uint32_t id = keys_.find(key); id != KeyTable::kNone) return values_[id] ? &*values_[id] : nullptr;
    auto it = unwritten_.find(key);
    return it == unwritten_.end() ? nullptr : &it->second;
  }
  const KeyTable& keys_;
  std::vector<std::optional<json::Value>> values_;  // by gathered key number
  json::Object unwritten_;                          // initial keys no action names
};

const char* const kError = "error";
const char* const kWarning = "warning";

}  // namespace

namespace {
void append_call_key(std::string& key, const Action& action) {
  if (action.tool) key += *action.tool;
  key += ':';
  // Parameters are an ordered map, so equal maps always give the same text.
  json::Writer w(key);
  json::write(w, action.parameters);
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
  const size_t n = actions.size();
  VerifyReport report;
  auto add = [&](std::string_view id, const char* severity, std::string message) {
    report.issues.push_back({std::string(id), severity, std::move(message)});
  };

  if (n > max_actions) add(actions[0].id, kWarning, msg::excessive_actions(n, max_actions));

  // The keys every action names, numbered in one pass over the records: the levels and the
  // writers of each key are read from these.
  const ir::ActionKeys gathered = ir::gather_action_keys(actions);
  SimulatedState state(std::move(initial_state), gathered);

  // Repeated tool calls, reported in the order the call keys first occur.
  {
    // The table keeps its own copy of each text, so one buffer serves every call.
    KeyTable calls;
    std::vector<uint32_t> counts;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      ir::prefetch_ahead(actions, i);
      const Action& a = actions[i];
      if (a.type != ActionType::tool_call || !a.tool) continue;
      text.clear();
      append_call_key(text, a);
      uint32_t id = calls.intern(text);
      if (id >= counts.size()) counts.push_back(0);
      ++counts[id];
    }
    for (uint32_t id = 0; id < counts.size(); ++id) {
      uint32_t count = counts[id];
      if (count < 2) continue;
      std::string_view key = calls.key(id);
      std::string_view name = key.substr(0, key.find(':'));
      if (count == 2) {
        add("proposal", kWarning, msg::duplicate_call(name, count));
      } else {
        add("proposal", kError, msg::repeated_call(name, count));
      }
    }
  }

  // The level walk: each action's findings see the state left by the actions before it.
  auto levels = ir::execution_levels(gathered);
  report.execution_levels.reserve(levels.size());
  for (const auto& level : levels) {
    auto& ids = report.execution_levels.emplace_back();
    ids.reserve(level.size());
    for (size_t k = 0; k < level.size(); ++k) {
      ir::prefetch_ahead(actions, std::span<const size_t>(level), k);
      const size_t index = level[k];
      const Action& a = actions[index];
      ids.push_back(a.id);
      for (const auto& p : a.preconditions)
        if (auto why = ir::evaluate_precondition(p, state)) add(a.id, kError, msg::precondition_will_fail(*why));
      // The gathered dependency keys are the action's own, in its order.
      const uint32_t* dep_key = gathered.deps.data() + gathered.dep_start[index];
      for (const auto& dep : a.state_dependencies)
        if (!state.exists(*dep_key++)) add(a.id, kError, msg::dependency_unavailable(dep));
      if (a.type == ActionType::tool_call) {
        if (!a.tool) {
          add(a.id, kError, std::string(msg::kNoTool));
        } else if (tool_names && !tool_names->contains(*a.tool)) {
          add(a.id, kError, msg::tool_not_registered(*a.tool));
        }
      }
      if (uint32_t key = gathered.write_key[index]; key != KeyTable::kNone) {
        const json::Value* v = a.param("value");
        state.put(key, v ? *v : json::Value());
      }
      const uint32_t* effect_key = gathered.effects.data() + gathered.effect_start[index];
      for (const auto& [k, v] : a.expected_effects) state.put(*effect_key++, v);
    }
  }

  // Writers of each key, in proposal order; keys numbered in the order they are first written.
  // Collected as (key, action) pairs, then grouped by key with a stable counting sort: flat
  // arrays instead of one small list per key.
  std::vector<uint32_t> written_id(gathered.keys.size(), KeyTable::kNone);  // by gathered key
  std::vector<uint32_t> written_key;  // the gathered key of each written one
  std::vector<uint32_t> pair_key, pair_action, last_noted;  // last_noted: by key, for once per action
  auto note_writer = [&](uint32_t key, size_t i) {
    uint32_t& id = written_id[key];
    if (id == KeyTable::kNone) {
      id = static_cast<uint32_t>(written_key.size());
      written_key.push_back(key);
      last_noted.push_back(KeyTable::kNone);
    }
    if (last_noted[id] == i) return;
    last_noted[id] = static_cast<uint32_t>(i);
    pair_key.push_back(id);
    pair_action.push_back(static_cast<uint32_t>(i));
  };
  for (size_t i = 0; i < n; ++i) {
    if (uint32_t key = gathered.write_key[i]; key != KeyTable::kNone) note_writer(key, i);
    for (uint32_t e = gathered.effect_start[i]; e < gathered.effect_start[i + 1]; ++e) note_writer(gathered.effects[e], i);
  }
  const size_t key_count = written_key.size();
  std::vector<uint32_t> start(key_count + 1, 0);  // key id's writers: writers[start[id] .. start[id + 1]]
  for (uint32_t id : pair_key) ++start[id + 1];
  for (size_t id = 0; id < key_count; ++id) start[id + 1] += start[id];
  std::vector<uint32_t> writers(pair_key.size());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t p = 0; p < pair_key.size(); ++p) writers[fill[pair_key[p]]++] = pair_action[p];
  }

  // Declared dependencies by action id, a later action with the same id replacing the earlier;
  // needed only for the writers of keys written more than once.
  KeyTable candidate_ids;
  std::vector<uint32_t> candidate_of(writers.size(), KeyTable::kNone);  // by writer entry
  for (size_t id = 0; id < key_count; ++id)
    if (start[id + 1] - start[id] > 1)
      for (uint32_t w = start[id]; w < start[id + 1]; ++w) {
        ir::prefetch_ids_ahead(actions, std::span<const uint32_t>(writers), w);
        candidate_of[w] = candidate_ids.intern(actions[writers[w]].id);
      }
  std::vector<const std::vector<std::string>*> declared(candidate_ids.size(), nullptr);
  if (candidate_ids.size() > 0)
    for (size_t i = 0; i < n; ++i) {
      ir::prefetch_ids_ahead(actions, i);
      const Action& a = actions[i];
      if (uint32_t id = candidate_ids.find(a.id); id != KeyTable::kNone) declared[id] = &a.state_dependencies;
    }
  // A pair conflicts when neither of its writers declares the key, so the pairs of a key are
  // those among its undeclaring writers: listed up to the limit, the rest only counted.
  std::vector<uint32_t> undeclared;  // writer entries of the key at hand
  std::vector<std::pair<std::string, uint64_t>> unlisted;  // key, pairs not listed
  for (uint32_t id = 0; id < key_count; ++id) {
    const uint32_t first = start[id], count = start[id + 1] - first;
    if (count < 2) continue;
    std::string_view key = gathered.keys.key(written_key[id]);
    undeclared.clear();
    for (uint32_t w = first; w < first + count; ++w) {
      ir::prefetch_ahead(actions, std::span<const uint32_t>(writers), w);
      const auto& deps = *declared[candidate_of[w]];
      if (std::find(deps.begin(), deps.end(), key) == deps.end()) undeclared.push_back(writers[w]);
    }
    const uint64_t d = undeclared.size();
    const uint64_t pairs = d < 2 ? 0 : d * (d - 1) / 2;
    uint64_t listed = 0;
    for (size_t i = 0; i + 1 < undeclared.size() && listed < kConflictsListedPerKey; ++i)
      for (size_t j = i + 1; j < undeclared.size() && listed < kConflictsListedPerKey; ++j, ++listed)
        report.conflicts.push_back({actions[undeclared[i]].id, actions[undeclared[j]].id, std::string(key)});
    if (pairs > listed) unlisted.emplace_back(std::string(key), pairs - listed);
  }
  for (const auto& c : report.conflicts) add(c.earlier, kWarning, msg::write_conflict(c.key, c.later));
  for (const auto& [key, more] : unlisted) add("proposal", kWarning, msg::conflicts_not_listed(key, more));

  report.valid = true;
  for (const auto& issue : report.issues)
    if (issue.severity == kError) report.valid = false;
  report.simulated_state = state.take();
  return report;
}

}  // namespace vek::verify
