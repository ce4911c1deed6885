// Tool, preconditions, then state dependencies.
#include "vek-ir/validation.hpp"

#include "vek-ir/detail/messages.hpp"
#include "vek-ir/precondition.hpp"

namespace vek::ir {

// Validates one action by gathering issues instead of stopping at the first: the tool and its
// required parameters, then preconditions, then state dependencies, each group in its declared
// order. has_checks tests for the same three inputs, so a check added to validate_action must be
// reflected there too.
ToolEntry bare_tool_entry(std::string name) {
  ToolEntry e;
  e.name = std::move(name);
  return e;
}

bool has_checks(const Action& action) {
  return action.tool || !action.preconditions.empty() || !action.state_dependencies.empty();
}

ValidationResult validate_action(const Action& action, const StateView& state, const ToolMap& tools) {
  ValidationResult out{action.id, {}};
  auto add = [&](std::string m) { out.issues.push_back({action.id, std::move(m)}); };
  if (action.tool) {
    const std::string& tool = *action.tool;
    auto it = tools.find(tool);
    if (it == tools.end()) {
      // An unknown tool skips only the parameter check; preconditions and dependencies are still
      // reported.
      add(msg::tool_not_registered(tool));
    } else if (const json::Value* required = it->second.parameters.find("required");
               required && required->is_array()) {
      for (const auto& name : required->as_array()) {
        if (!name.is_string()) continue;
        // Presence is enough: a parameter given as null counts as supplied.
        if (!action.parameters.contains(name.as_string())) add(msg::missing_parameter(name.as_string(), tool));
      }
    }
  }
  for (const auto& p : action.preconditions)
    if (auto m = evaluate_precondition(p, state)) add(std::move(*m));
  for (const auto& key : action.state_dependencies)
    if (!state.exists(key)) add(msg::dependency_not_found(key));
  return out;
}

}  // namespace vek::ir
