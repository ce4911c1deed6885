// Simulation reuses the verifier with no registration check and no action limit.
#include "vek-verify/detail/simulate.hpp"

#include <set>

#include "vek-verify/verifier.hpp"

namespace vek::verify {

// Runs proposals through the verifier just for the state they leave, compares two proposals by
// those states, and prunes dependencies on keys the proposal never writes. Issues found on the way
// are dropped, so a proposal with errors still yields a state.
json::Object simulate_proposal(const ir::ActionProposal& proposal, json::Object initial_state) {
  return verify_proposal(proposal, std::move(initial_state), nullptr, kNoActionLimit).simulated_state;
}

bool proposals_equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b) {
  const json::Object probes[] = {json::Object{}, json::Object{{"x", json::Value(1)}, {"y", json::Value(2)}}};
  for (const auto& probe : probes)
    if (simulate_proposal(a, probe) != simulate_proposal(b, probe)) return false;
  return true;
}

ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal) {
  // Filled from all actions before any dependency is filtered, so a key written by a later action,
  // or by the reader itself, still counts. The views point into the proposal's own strings.
  std::set<std::string_view, std::less<>> written;
  for (const auto& a : proposal.actions) {
    if (a.type == ir::ActionType::state_write)
      if (const std::string* k = a.key_param()) written.insert(*k);
    for (const auto& [k, v] : a.expected_effects) written.insert(k);
  }
  ir::ActionProposal out;
  out.id = proposal.id;
  out.source = proposal.source;
  out.timestamp = proposal.timestamp;
  out.context = proposal.context;
  out.actions.reserve(proposal.actions.size());
  for (const auto& a : proposal.actions) {
    ir::Action copy = a;
    std::erase_if(copy.state_dependencies, [&](const std::string& d) { return !written.contains(d); });
    out.actions.push_back(std::move(copy));
  }
  return out;
}

}  // namespace vek::verify
