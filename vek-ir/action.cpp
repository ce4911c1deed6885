// Identifiers and whole-document reading of the proposal records.
#include "vek-ir/action.hpp"

#include "vek-base/id.hpp"

namespace vek::ir {

std::string_view display_name(ActionType t) {
  static constexpr std::string_view names[] = {"ToolCall", "StateWrite", "StateRead", "Assertion"};
  return names[static_cast<size_t>(t)];
}

std::string_view json_name(ActionType t) { return json::Enum<ActionType>::names[static_cast<size_t>(t)]; }

const std::string* Action::key_param() const {
  auto it = parameters.find(std::string_view("key"));
  if (it == parameters.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

std::string default_action_id() { return short_id(); }

std::expected<ActionProposal, json::ReadError> read_proposal(std::string_view text) {
  return json::read_text<ActionProposal>(text);
}

std::expected<std::vector<ActionProposal>, json::ReadError> read_proposals(std::string_view text) {
  return json::read_text<std::vector<ActionProposal>>(text);
}

std::expected<json::Object, json::ReadError> parse_state_json(std::string_view text) {
  return json::read_text<json::Object>(text);
}

std::string to_json(const ActionProposal& p) { return json::to_text(p); }

}  // namespace vek::ir
