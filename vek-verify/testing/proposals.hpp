// Small builders of proposals for the verifier tests.
#pragma once

#include <string>
#include <vector>

#include "vek-ir/action.hpp"

namespace vek::verify::testing {

// Builds actions and proposals with just the fields a test cares about, leaving the rest at their
// defaults. The action builders' results go into the proposal builder, whose proposals all share
// one fixed id.
inline ir::Action tool_call(std::string id, std::string tool, json::Object params = {}) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::tool_call;
  a.tool = std::move(tool);
  a.parameters = std::move(params);
  return a;
}
// Passing nullopt leaves the "value" parameter out altogether, which the verifier treats as
// writing null; omitting the argument writes 1.
inline ir::Action write(std::string id, std::string key, std::optional<json::Value> value = json::Value(1)) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::state_write;
  a.parameters["key"] = json::Value(std::move(key));
  if (value) a.parameters["value"] = std::move(*value);
  return a;
}
inline ir::Action read(std::string id, std::vector<std::string> deps) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::state_read;
  a.state_dependencies = std::move(deps);
  return a;
}
inline ir::ActionProposal proposal(std::vector<ir::Action> actions) {
  ir::ActionProposal p;
  p.id = "p";
  p.actions = std::move(actions);
  return p;
}

}  // namespace vek::verify::testing
