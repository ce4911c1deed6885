// Simulation, equivalence and optimisation of proposals over the verifier's simulated state.
// Pure functions; never fail; any thread.
#pragma once

#include "records/json/value.hpp"
#include "vek-ir/action.hpp"

namespace vek::verify {

// The state the proposal would leave, from `initial_state` (empty when absent); issues are
// ignored.
json::Object simulate_proposal(const ir::ActionProposal& proposal, json::Object initial_state = {});

// True when both proposals leave equal states from the empty state and from {x: 1, y: 2}.
bool proposals_equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b);

// A copy whose actions keep only the state dependencies on keys that the proposal itself writes.
ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal);

}  // namespace vek::verify
