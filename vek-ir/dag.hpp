// Dependency levels of a proposal's actions: lists of positions that may run at the same time,
// the levels running one after another. Pure; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "vek-ir/action.hpp"

namespace vek::ir {

// Each level holds positions in ascending order; every position is in exactly one level. An
// action depends on the last writer of each key in its `state_dependencies` when that writer
// comes before it, and a state write on every earlier state write of the same key.
std::vector<std::vector<size_t>> execution_levels(const std::vector<Action>& actions);

}  // namespace vek::ir
