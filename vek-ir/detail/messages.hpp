// Every message text of the proposal model, built from its template in one place.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::ir::msg {

// Preconditions.
inline std::string key_missing(std::string_view key) { return fmt::format("key '{}' does not exist", key); }
inline std::string key_exists(std::string_view key) { return fmt::format("key '{}' exists", key); }
inline std::string contains_no_value(std::string_view key) {
  return fmt::format("key '{}' has no value, cannot check contains", key);
}
// The needle goes in without quotes of its own, unlike the key, so a caller that wants it quoted
// passes it already rendered.
inline std::string does_not_contain(std::string_view key, std::string_view needle) {
  return fmt::format("key '{}' does not contain {}", key, needle);
}
inline std::string no_value(std::string_view key) { return fmt::format("key '{}' has no value", key); }
// Both values are inserted exactly as given: key mode with the texts 3 and 5 reads 'mode' is 3,
// need 5.
inline std::string not_equal(std::string_view key, std::string_view current, std::string_view want) {
  return fmt::format("'{}' is {}, need {}", key, current, want);
}
// Only the current value is printed; the sentence ends there, with no second value to pass.
inline std::string must_not_be(std::string_view key, std::string_view current) {
  return fmt::format("'{}' is {}, must not be", key, current);
}
// The operator comes before the wanted value: n, 3, >, 5 gives 'n' is 3, need > 5. All four
// parameters have one type, so swapped arguments still compile and only the text shows it.
inline std::string comparison_failed(std::string_view key, std::string_view current, std::string_view op,
                                     std::string_view want) {
  return fmt::format("'{}' is {}, need {} {}", key, current, op, want);
}
// Takes the same argument order as comparison_failed, but prints the operator between the two
// values, as in cannot compare 'n': x > 5.
inline std::string cannot_compare(std::string_view key, std::string_view current, std::string_view op,
                                  std::string_view want) {
  return fmt::format("cannot compare '{}': {} {} {}", key, current, op, want);
}
inline std::string unknown_operator(std::string_view op) { return fmt::format("unknown operator '{}'", op); }

// Pre-execution validation.
inline std::string missing_parameter(std::string_view param, std::string_view tool) {
  // The parameter comes first and the tool second, in the signature as in the text.
  return fmt::format("missing required parameter '{}' for tool '{}'", param, tool);
}
inline std::string tool_not_registered(std::string_view tool) { return fmt::format("tool '{}' is not registered", tool); }
inline std::string dependency_not_found(std::string_view key) {
  return fmt::format("state dependency '{}' not found", key);
}

// Policies.
inline std::string policy_panicked(std::string_view name) {
  // PolicyRegistry::check_all uses this for anything a check throws; the exception's own text is
  // not carried over.
  return fmt::format("policy '{}' panicked during check", name);
}
// The rule name stands unquoted here, and make_rule returns this text as its error message, so a
// change of wording reaches whoever registers a rule.
inline std::string unknown_rule(std::string_view rule) { return fmt::format("unknown rule type: {}", rule); }
inline std::string tool_denied(std::string_view tool) { return fmt::format("tool '{}' denied by policy", tool); }
inline std::string param_denied(std::string_view key, std::string_view pattern) {
  return fmt::format("param '{}' matches denied pattern '{}'", key, pattern);
}
// Expects JSON text, so a string value brings its own quotes: mode and "on" give state['mode']
// must be "on".
inline std::string state_must_be(std::string_view key, std::string_view expected_json) {
  return fmt::format("state['{}'] must be {}", key, expected_json);
}

}  // namespace vek::ir::msg
