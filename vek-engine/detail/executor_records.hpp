// The small builders behind the executor's records: results of actions that never ran, the
// dedup key, the declared-key snapshot taken before an action, event data, and the lists handed
// to skill learning and the replan loop. Plain functions over values the caller owns; none takes
// a lock except the state store's own, none fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/json/value.hpp"
#include "records/trace.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/policy.hpp"
#include "vek-ir/key_table.hpp"
#include "vek-ir/result.hpp"
#include "vek-ir/state_store.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::engine {

// For every action that was started: the values its declared keys had just before it ran (a
// repeated id keeps the later action's). Noting one costs no allocation of its own; the lookup
// by id is built on the first question, so even reading is for one thread at a time.
class PreActionStates {
 public:
  // Room for `n` notes.
  void reserve(size_t n) { notes_.reserve(n); }
  void insert_or_assign(std::string_view action_id, json::Object values) {
    ids_.append(action_id);
    notes_.push_back({ids_.size(), std::move(values)});
    indexed_ = false;
  }
  // The values noted for that action, or none.
  const json::Object* find(std::string_view action_id) const {
    index();
    const uint32_t id = index_.find(action_id);
    return id == ir::KeyTable::kNone ? nullptr : &notes_[latest_[id]].values;
  }
  // The number of distinct action ids noted.
  size_t size() const {
    index();
    return index_.size();
  }
  bool empty() const { return notes_.empty(); }

 private:
  struct Note {
    size_t id_end;  // where its action id ends in `ids_`
    json::Object values;
  };
  std::string_view id_of(size_t i) const {
    const size_t begin = i == 0 ? 0 : notes_[i - 1].id_end;
    return std::string_view(ids_).substr(begin, notes_[i].id_end - begin);
  }
  void index() const {
    if (indexed_) return;
    index_ = ir::KeyTable(notes_.size());
    latest_.assign(notes_.size(), 0);
    for (size_t i = 0; i < notes_.size(); ++i) latest_[index_.intern(id_of(i))] = static_cast<uint32_t>(i);
    indexed_ = true;
  }
  std::string ids_;  // every noted action id, one after another
  std::vector<Note> notes_;
  mutable ir::KeyTable index_;
  mutable std::vector<uint32_t> latest_;  // by the number `index_` gave an id: its last note
  mutable bool indexed_ = false;          // whether `index_` covers every note
};

// Status "skipped" / "rejected" with `error` = the text, nothing else, timestamp now.
ir::ActionResult skipped_result(std::string action_id, std::string reason);
ir::ActionResult rejected_result(std::string action_id, std::string error);

// `"type":tool:params`: the type's JSON text with its quotes, the tool (empty when none) and
// the compact parameters with sorted keys. The same action always gives the same key.
std::string dedup_key(const ir::Action& action);

// Current values of the keys the action declares: its state dependencies, the keys of its
// expected effects and, for a state write, its string "key" parameter. Absent keys left out.
json::Object snapshot_declared_keys(const ir::StateStore& state, const ir::Action& action);

// Action id -> position; a repeated id keeps its last position.
std::unordered_map<std::string, size_t> action_positions(const std::vector<ir::Action>& actions);

// An event's data object holding exactly the given pairs.
json::Object event_data(std::initializer_list<std::pair<const std::string, json::Value>> pairs);
// The same for one or two pairs, the values moved in.
json::Object event_data(std::string_view key, json::Value value);
json::Object event_data(std::string_view key1, json::Value value1, std::string_view key2, json::Value value2);

// "policy '{}': {}" per violation, in order.
std::vector<std::string> format_policy_violations(const std::vector<ir::PolicyViolation>& violations);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// One trace event per result: the kind after the status, the tool of the proposal's first
// action with that id, "error" and "output" in `data`, the duration, the reward.
std::vector<records::TraceEvent> trace_events_of_results(const std::vector<ir::ActionResult>& results,
                                                         const ir::ActionProposal& proposal);
// The events whose kind is exactly "action_rejected" or "action_failed".
std::vector<records::TraceEvent> failure_trace_events(const std::vector<records::TraceEvent>& events);

struct FailedAction {
  std::string action_id;
  std::string error;  // empty when the result had none
  std::optional<std::string> tool;
  json::Object parameters;
  bool operator==(const FailedAction&) const = default;
};
// One per result with status "failed", tool and parameters from the first action of that id.
std::vector<FailedAction> collect_failed_actions(const std::vector<ir::ActionResult>& results,
                                                 const ir::ActionProposal& proposal);
std::vector<std::string> collect_succeeded_action_ids(const std::vector<ir::ActionResult>& results);
// Messages of the issues whose severity is exactly "error".
std::vector<std::string> collect_verify_errors(const std::vector<verify::VerifyIssue>& issues);

// The first action of the proposal with that id, or null.
const ir::Action* first_action_with_id(const ir::ActionProposal& proposal, std::string_view id);

}  // namespace vek::engine
