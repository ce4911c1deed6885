// The registry and the three rule kinds Python can register.
#include "vek-ir/policy.hpp"

#include "records/json/json.hpp"
#include "vek-ir/detail/messages.hpp"
#include "vek-ir/precondition.hpp"

namespace vek::ir {

// Checks are stored as callables and run against an action and the current state, each returned
// message becoming a violation that carries the policy's name and the action's id. The rule
// factory turns textual arguments into such callables, which own copies of what they need and so
// outlive the arguments. Registering a made rule is left to the caller, since the factory does not
// touch the registry.
void PolicyRegistry::register_policy(std::string_view name, std::string_view description, PolicyCheck check) {
  policies_.push_back({std::string(name), std::string(description), std::move(check)});
}

std::vector<PolicyViolation> PolicyRegistry::check_all(const Action& action, const StateStore& state) const {
  std::vector<PolicyViolation> out;
  for (const auto& p : policies_) {
    std::optional<std::string> message;
    try {
      message = p.check(action, state);
    } catch (...) {
      // Catching everything makes a throwing check count as a violation rather than a pass. An
      // empty std::function lands here too, as calling it throws.
      message = msg::policy_panicked(p.name);
    }
    if (message) out.push_back({p.name, action.id, std::move(*message)});
  }
  return out;
}

Result<PolicyCheck> make_rule(std::string_view rule, const RuleArgs& args) {
  std::string target = args.target.value_or(""), key = args.key.value_or(""), pattern = args.pattern.value_or("");
  if (rule == "deny_tool") {
    return PolicyCheck([target](const Action& a, const StateStore&) -> std::optional<std::string> {
      // The match is exact and case-sensitive. An action without a tool passes even when the
      // target is empty; one whose tool is the empty text does not.
      if (a.tool && *a.tool == target) return msg::tool_denied(target);
      return std::nullopt;
    });
  }
  if (rule == "deny_tool_param") {
    return PolicyCheck([target, key, pattern](const Action& a, const StateStore&) -> std::optional<std::string> {
      if (!a.tool || *a.tool != target) return std::nullopt;
      const json::Value* v = a.param(key);
      if (!v) return std::nullopt;
      // Strings are searched without JSON quotes, other values through their JSON text, so the
      // number 123 matches the pattern 23.
      std::string text = v->is_string() ? v->as_string() : json::to_text(*v);
      // An empty pattern is found in every text, so the parameter's mere presence, even as null,
      // is denied.
      if (text.find(pattern) == std::string::npos) return std::nullopt;
      return msg::param_denied(key, pattern);
    });
  }
  if (rule == "require_state") {
    // Stays null when no value is given, which then requires the key to hold null.
    json::Value expected;
    if (args.value_json)
      if (auto v = json::parse(*args.value_json)) expected = std::move(*v);
    std::string expected_text = json::to_text(expected);
    return PolicyCheck(
        [key, expected, expected_text](const Action&, const StateStore& s) -> std::optional<std::string> {
          auto current = s.get(key);
          // An absent key fails even if null is expected: null must be stored, not merely missing.
          if (current && equal_values(*current, expected)) return std::nullopt;
          return msg::state_must_be(key, expected_text);
        });
  }
  // The finished message is passed as an argument, not as the template, so braces in a rule name
  // stay plain text.
  return fail_kind(ErrorKind::value, "{}", msg::unknown_rule(rule));
}

}  // namespace vek::ir
