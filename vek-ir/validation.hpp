// Pre-execution validation of one action: its tool is registered and given every required
// parameter, its preconditions hold now, and the keys it depends on exist. Reads only; reports
// every problem found, in order.
#pragma once

#include <string>
#include <vector>

#include "vek-ir/action.hpp"
#include "vek-ir/detail/state_view.hpp"
#include "vek-ir/tool_entry.hpp"

namespace vek::ir {

struct ValidationIssue {
  std::string action_id;
  std::string message;
  bool operator==(const ValidationIssue&) const = default;
};

struct ValidationResult {
  std::string action_id;
  std::vector<ValidationIssue> issues;  // empty: valid
  bool valid() const { return issues.empty(); }
};

// `state` is the runtime's store (nothing pending in it); `tools` the registry, read-locked by
// the caller.
ValidationResult validate_action(const Action& action, const StateView& state, const ToolMap& tools);
// False when `validate_action` has nothing to check (no tool, preconditions or dependencies),
// so it would answer valid whatever the state and registry.
bool has_checks(const Action& action);

}  // namespace vek::ir
