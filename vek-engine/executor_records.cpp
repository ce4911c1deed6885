// Result builders, keys, snapshots and the collectors of the executor.
#include "vek-engine/detail/executor_records.hpp"

#include "records/json/write.hpp"
#include "vek-engine/executor_messages.hpp"

namespace vek::engine {

namespace {

// Builds the plain values that record a run: results of actions that never ran, the text key of an
// action, snapshots of state keys, event data, and lists picked out of results, events and issues.
// The functions keep no state between calls and change none of their inputs. The list builders
// keep the order of what they walk. Most return fresh values, but the lookup by id hands back a
// pointer into the proposal it was given.
ir::ActionResult unrun_result(std::string action_id, ir::ActionStatus status, std::string error) {
  ir::ActionResult r;
  r.action_id = std::move(action_id);
  r.status = status;
  r.error = std::move(error);
  r.timestamp = vek::now();
  return r;
}

}  // namespace

ir::ActionResult skipped_result(std::string action_id, std::string reason) {
  return unrun_result(std::move(action_id), ir::ActionStatus::skipped, std::move(reason));
}

ir::ActionResult rejected_result(std::string action_id, std::string error) {
  return unrun_result(std::move(action_id), ir::ActionStatus::rejected, std::move(error));
}

// Two actions that differ only in id get the same key. A type named tool_call with tool t and
// parameters b=1, a=2 gives "tool_call":t:{"a":2,"b":1}; without a tool the middle part stays
// empty.
std::string dedup_key(const ir::Action& action) {
  std::string key;
  key += '"';
  key += ir::json_name(action.type);
  key += "\":";
  if (action.tool) key += *action.tool;
  key += ':';
  // The parameters are an ordered map, so their text lists the keys in ascending order.
  key += json::to_text(json::Value(action.parameters));
  return key;
}

// A key the state does not hold gets no entry, so absence here means it was absent in the state.
json::Object snapshot_declared_keys(const ir::StateStore& state, const ir::Action& action) {
  json::Object out;
  auto take = [&](const std::string& key) {
    // A key may be both a dependency and an effect; the first read is kept.
    if (out.contains(key)) return;
    if (auto v = state.get(key)) out.emplace(key, std::move(*v));
  };
  for (const auto& key : action.state_dependencies) take(key);
  for (const auto& [key, value] : action.expected_effects) take(key);
  // A state write names its target in its parameters, so that key is added even when no dependency
  // or effect declares it.
  if (action.type == ir::ActionType::state_write)
    if (const std::string* key = action.key_param()) take(*key);
  return out;
}

std::unordered_map<std::string, size_t> action_positions(const std::vector<ir::Action>& actions) {
  std::unordered_map<std::string, size_t> positions;
  positions.reserve(actions.size());
  // Ids a, b, a give a=2 and b=1: the last position wins, whereas first_action_with_id finds the
  // first.
  for (size_t i = 0; i < actions.size(); ++i) positions.insert_or_assign(actions[i].id, i);
  return positions;
}

json::Object event_data(std::initializer_list<std::pair<const std::string, json::Value>> pairs) {
  json::Object data;
  for (const auto& [k, v] : pairs) data.insert_or_assign(k, v);
  return data;
}

json::Object event_data(std::string_view key, json::Value value) {
  json::Object data;
  data.emplace(key, std::move(value));
  return data;
}

json::Object event_data(std::string_view key1, json::Value value1, std::string_view key2, json::Value value2) {
  json::Object data;
  data.emplace(key1, std::move(value1));
  // If both keys are equal, the second value replaces the first.
  data.insert_or_assign(std::string(key2), std::move(value2));
  return data;
}

std::vector<std::string> format_policy_violations(const std::vector<ir::PolicyViolation>& violations) {
  std::vector<std::string> out;
  out.reserve(violations.size());
  for (const auto& v : violations) out.push_back(msg::policy_violation(v.policy, v.message));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The pointer is valid only while the proposal's action list lives unchanged; it is null when no
// id matches.
const ir::Action* first_action_with_id(const ir::ActionProposal& proposal, std::string_view id) {
  for (const auto& a : proposal.actions)
    if (a.id == id) return &a;
  return nullptr;
}

std::vector<records::TraceEvent> trace_events_of_results(const std::vector<ir::ActionResult>& results,
                                                         const ir::ActionProposal& proposal) {
  return ir::results_to_trace_events(results, proposal);
}

std::vector<records::TraceEvent> failure_trace_events(const std::vector<records::TraceEvent>& events) {
  std::vector<records::TraceEvent> out;
  for (const auto& e : events)
    if (e.kind == "action_rejected" || e.kind == "action_failed") out.push_back(e);
  return out;
}

// Rejected and skipped results are left out.
std::vector<FailedAction> collect_failed_actions(const std::vector<ir::ActionResult>& results,
                                                 const ir::ActionProposal& proposal) {
  std::vector<FailedAction> out;
  for (const auto& r : results) {
    if (r.status != ir::ActionStatus::failed) continue;
    // Tool and parameters stay empty when the proposal has no action with this id.
    FailedAction f{r.action_id, r.error.value_or(""), std::nullopt, {}};
    if (const ir::Action* a = first_action_with_id(proposal, r.action_id)) {
      f.tool = a->tool;
      f.parameters = a->parameters;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> collect_succeeded_action_ids(const std::vector<ir::ActionResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    if (r.status == ir::ActionStatus::succeeded) out.push_back(r.action_id);
  return out;
}

std::vector<std::string> collect_verify_errors(const std::vector<verify::VerifyIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues)
    if (i.severity == "error") out.push_back(i.message);
  return out;
}

}  // namespace vek::engine
