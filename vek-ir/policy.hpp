// Named rules every action must pass before it runs. The registry keeps them in registration
// order and checks an action against all of them. It has no lock of its own: its holder (the
// executor runtime) keeps it behind a read-write lock, `register_policy` under the write side
// and `check_all` under the read side, so checks may run concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/state_store.hpp"

namespace vek::ir {

// None when the action passes, else the violation message. Called from several threads at
// once; must not change shared state.
using PolicyCheck = std::function<std::optional<std::string>(const Action&, const StateStore&)>;

struct Policy {
  std::string name;
  std::string description;
  PolicyCheck check;
};

struct PolicyViolation {
  std::string policy;
  std::string action_id;
  std::string message;
  bool operator==(const PolicyViolation&) const = default;
};

class PolicyRegistry {
 public:
  // Appends; a name already present is appended as well.
  void register_policy(std::string_view name, std::string_view description, PolicyCheck check);
  // Every policy in registration order, one violation per failed check. A check that throws
  // gives "policy '{}' panicked during check" and the remaining checks still run.
  std::vector<PolicyViolation> check_all(const Action& action, const StateStore& state) const;
  size_t size() const { return policies_.size(); }

 private:
  std::vector<Policy> policies_;
};

// Arguments of a rule that Python registers; absent ones count as the empty text.
struct RuleArgs {
  std::optional<std::string> target, key, pattern, value_json;
};

// The check of "deny_tool", "deny_tool_param" or "require_state"; any other rule fails with
// "unknown rule type: {}" (kind value).
Result<PolicyCheck> make_rule(std::string_view rule, const RuleArgs& args);

}  // namespace vek::ir
