// Writing execution results.
#include "vek-ir/result.hpp"

#include <unordered_map>

#include "vek-ir/action.hpp"

namespace vek::ir {

// Turns execution results into compact JSON text and into trace events. The JSON path gives the
// whole result to the generic writer, while the trace path looks up each result's action by id and
// derives kind and reward from the status. The name table is indexed by the enumerator's number,
// so its entries must follow the declaration order of ActionStatus.
std::string_view display_name(ActionStatus s) {
  static constexpr std::string_view names[] = {"Proposed", "Validated", "Rejected", "Executing",
                                               "Succeeded", "Failed",   "Skipped"};
  return names[static_cast<size_t>(s)];
}

std::string serialize_execution_result(const ProposalResult& r) {
  std::string out;
  // About what a state write's result takes, so a large answer is not copied as it grows.
  out.reserve(128 + 176 * r.results.size());
  json::Writer w(out);
  json::write(w, r);
  return out;
}

std::vector<records::TraceEvent> results_to_trace_events(const std::vector<ActionResult>& results,
                                                         const ActionProposal& proposal) {
  std::unordered_map<std::string_view, const Action*> first;  // the first action of each id
  // The map's keys and pointers refer into the proposal, which is not changed while they are used.
  // try_emplace ignores a repeated id, so the earliest action wins.
  for (const auto& a : proposal.actions) first.try_emplace(a.id, &a);
  std::vector<records::TraceEvent> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    records::TraceEvent e;
    switch (r.status) {
      case ActionStatus::rejected: e.kind = "action_rejected", e.reward = 0.0; break;
      case ActionStatus::succeeded: e.kind = "action_succeeded", e.reward = 1.0; break;
      case ActionStatus::failed: e.kind = "action_failed", e.reward = 0.0; break;
      // The reward stays absent here, unlike the 0.0 of a rejected or failed action.
      case ActionStatus::skipped: e.kind = "action_skipped"; break;
      default: e.kind = "unknown"; break;
    }
    e.action_id = r.action_id;
    if (auto it = first.find(r.action_id); it != first.end()) e.tool = it->second->tool;
    json::Object data;
    if (r.error) data.emplace("error", json::Value(*r.error));
    // This tests presence, not content: an output holding null is still recorded as null.
    if (r.output) data.emplace("output", *r.output);
    e.data = json::Value(std::move(data));
    e.duration_ms = r.duration_ms;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vek::ir
