// Identifiers and whole-document reading of the proposal records.
#include "vek-ir/action.hpp"

#include "vek-base/id.hpp"

namespace vek::ir {

std::string_view display_name(ActionType t) {
  static constexpr std::string_view names[] = {"ToolCall", "StateWrite", "StateRead", "Assertion"};
  return names[static_cast<size_t>(t)];
}

std::string_view json_name(ActionType t) { return json::Enum<ActionType>::names[static_cast<size_t>(t)]; }

const json::Value* Action::param(std::string_view name) const {
  // Actions mostly carry a few parameters, and walking a few in order costs less than a search
  // of the tree.
  constexpr size_t kFew = 4;
  if (parameters.size() > kFew) {
    auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : &it->second;
  }
  for (const auto& [k, v] : parameters)
    if (k == name) return &v;
  return nullptr;
}

const std::string* Action::key_param() const {
  const json::Value* v = param("key");
  return v && v->is_string() ? &v->as_string() : nullptr;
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
