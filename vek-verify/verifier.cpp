// Verification in the order the findings are listed: count, repeated calls, the level walk,
// then write conflicts.
#include "vek-verify/verifier.hpp"

#include <string_view>
#include <unordered_map>

#include "records/json/json.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/precondition.hpp"
#include "vek-verify/messages.hpp"

namespace vek::verify {

namespace {

using ir::Action;
using ir::ActionType;

class SimulatedState final : public ir::StateView {
 public:
  explicit SimulatedState(json::Object initial) : values(std::move(initial)) {}
  std::optional<json::Value> get(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool exists(std::string_view key) const override { return values.find(key) != values.end(); }
  bool is_pending(std::string_view) const override { return false; }
  void put(std::string_view key, json::Value v) {
    auto it = values.find(key);
    if (it == values.end()) {
      values.emplace(std::string(key), std::move(v));
    } else {
      it->second = std::move(v);
    }
  }
  json::Object values;
};

const char* const kError = "error";
const char* const kWarning = "warning";

}  // namespace

std::string call_key(const Action& action) {
  std::string key = action.tool.value_or("");
  key += ':';
  // Parameters are an ordered map, so equal maps always give the same text.
  json::Writer w(key);
  json::write(w, action.parameters);
  return key;
}

VerifyReport verify_proposal(const ir::ActionProposal& proposal, json::Object initial_state,
                             const ToolNames* tool_names, size_t max_actions) {
  const auto& actions = proposal.actions;
  VerifyReport report;
  SimulatedState state(std::move(initial_state));
  auto add = [&](std::string_view id, const char* severity, std::string message) {
    report.issues.push_back({std::string(id), severity, std::move(message)});
  };

  if (actions.size() > max_actions) add(actions[0].id, kWarning, msg::excessive_actions(actions.size(), max_actions));

  // Repeated tool calls, reported in the order the call keys first occur.
  {
    std::unordered_map<std::string, uint32_t> counts;
    std::vector<const std::string*> order;
    for (const auto& a : actions) {
      if (a.type != ActionType::tool_call || !a.tool) continue;
      auto [it, fresh] = counts.try_emplace(call_key(a), 0);
      if (fresh) order.push_back(&it->first);
      ++it->second;
    }
    for (const std::string* key : order) {
      uint32_t n = counts.find(*key)->second;
      if (n < 2) continue;
      std::string_view name = std::string_view(*key).substr(0, key->find(':'));
      if (n == 2) {
        add("proposal", kWarning, msg::duplicate_call(name, n));
      } else {
        add("proposal", kError, msg::repeated_call(name, n));
      }
    }
  }

  // The level walk: each action's findings see the state left by the actions before it.
  auto levels = ir::execution_levels(actions);
  report.execution_levels.reserve(levels.size());
  for (const auto& level : levels) {
    auto& ids = report.execution_levels.emplace_back();
    ids.reserve(level.size());
    for (size_t index : level) {
      const Action& a = actions[index];
      ids.push_back(a.id);
      for (const auto& p : a.preconditions)
        if (auto why = ir::evaluate_precondition(p, state)) add(a.id, kError, msg::precondition_will_fail(*why));
      for (const auto& dep : a.state_dependencies)
        if (!state.exists(dep)) add(a.id, kError, msg::dependency_unavailable(dep));
      if (a.type == ActionType::tool_call) {
        if (!a.tool) {
          add(a.id, kError, std::string(msg::kNoTool));
        } else if (tool_names && !tool_names->contains(*a.tool)) {
          add(a.id, kError, msg::tool_not_registered(*a.tool));
        }
      }
      if (a.type == ActionType::state_write) {
        if (const std::string* key = a.key_param()) {
          auto v = a.parameters.find("value");
          state.put(*key, v == a.parameters.end() ? json::Value() : v->second);
        }
      }
      for (const auto& [k, v] : a.expected_effects) state.put(k, v);
    }
  }

  // Writers of each key, in proposal order; keys in the order they are first written.
  std::unordered_map<std::string_view, std::vector<size_t>> writers;
  std::vector<std::string_view> written_keys;
  auto note_writer = [&](std::string_view key, size_t i) {
    auto [it, fresh] = writers.try_emplace(key);
    if (fresh) written_keys.push_back(key);
    if (it->second.empty() || it->second.back() != i) it->second.push_back(i);  // once per action
  };
  for (size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    const std::string* write_key = nullptr;
    if (a.type == ActionType::state_write && !a.parameters.empty()) write_key = a.key_param();
    if (write_key) note_writer(*write_key, i);
    for (const auto& [k, v] : a.expected_effects) note_writer(k, i);
  }

  // Declared dependencies by action id; a later action with the same id replaces the earlier.
  std::unordered_map<std::string_view, const std::vector<std::string>*> declared;
  for (const auto& a : actions) declared[a.id] = &a.state_dependencies;
  auto declares = [&](size_t i, std::string_view key) {
    const auto* deps = declared.find(actions[i].id)->second;
    for (const auto& d : *deps)
      if (d == key) return true;
    return false;
  };
  for (std::string_view key : written_keys) {
    const auto& list = writers.find(key)->second;
    if (list.size() < 2) continue;
    for (size_t i = 0; i < list.size(); ++i) {
      bool earlier_declares = declares(list[i], key);
      for (size_t j = i + 1; j < list.size(); ++j) {
        if (earlier_declares || declares(list[j], key)) continue;
        report.conflicts.push_back({actions[list[i]].id, actions[list[j]].id, std::string(key)});
      }
    }
  }
  for (const auto& c : report.conflicts) add(c.earlier, kWarning, msg::write_conflict(c.key, c.later));

  report.valid = true;
  for (const auto& issue : report.issues)
    if (issue.severity == kError) report.valid = false;
  report.simulated_state = std::move(state.values);
  return report;
}

}  // namespace vek::verify
