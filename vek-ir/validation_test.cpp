// Pre-execution validation: registry, required parameters, preconditions, dependencies.
#include <gtest/gtest.h>

#include "vek-ir/state_store.hpp"
#include "vek-ir/validation.hpp"

namespace vek::ir {
namespace {

using json::Value;

// Runs validate_action on small registries and stores and compares whole message lists, so both
// wording and order are fixed. The helper flattens a result into its messages and checks on the
// way that each issue carries the result's action id. The last test ties has_checks to
// validate_action: the action without checks passes against an empty store and registry, and each
// kind of check fails there.
std::vector<std::string> messages(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) {
    EXPECT_EQ(i.action_id, r.action_id);
    out.push_back(i.message);
  }
  return out;
}

TEST(Validation, ReportsEveryProblemInOrder) {
  StateStore s;
  // A key holding null exists: it satisfies the dependency on 'n' below yet fails the eq
  // precondition.
  s.set("n", Value(), "t");
  ToolMap tools;
  ToolEntry fetch = bare_tool_entry("fetch");
  // Entries that are not strings, here 5 and null, are passed over, leaving 'url' and 'method'.
  fetch.parameters = Value::object({{"required", Value::array({"url", 5, "method", Value()})}});
  tools.emplace("fetch", fetch);
  tools.emplace("bare", bare_tool_entry("bare"));
  ToolEntry odd = bare_tool_entry("odd");
  // A 'required' that is not an array demands nothing.
  odd.parameters = Value::object({{"required", "url"}});
  tools.emplace("odd", odd);

  Action a;
  a.id = "a1";
  a.tool = "ghost";
  a.preconditions = {{"x", "exists", Value(), ""}, {"n", "eq", 1, ""}};
  a.state_dependencies = {"n", "never"};
  EXPECT_EQ(messages(validate_action(a, s, tools)),
            (std::vector<std::string>{"tool 'ghost' is not registered", "key 'x' does not exist",
                                      "'n' is Null, need Number(1)", "state dependency 'never' not found"}));

  Action f;
  f.id = "f";
  f.tool = "fetch";
  // Null still counts as given, so only 'url' is reported.
  f.parameters["method"] = Value();
  EXPECT_EQ(messages(validate_action(f, s, tools)),
            (std::vector<std::string>{"missing required parameter 'url' for tool 'fetch'"}));
  f.parameters["url"] = "http://x";
  EXPECT_TRUE(validate_action(f, s, tools).valid());

  Action b;
  b.tool = "bare";
  EXPECT_TRUE(validate_action(b, s, tools).valid());
  b.tool = "odd";
  EXPECT_TRUE(validate_action(b, s, tools).valid());

  Action plain;
  plain.type = ActionType::state_write;
  EXPECT_TRUE(validate_action(plain, s, ToolMap{}).valid());
  plain.tool = "anything";  // a tool is checked whatever the type
  EXPECT_EQ(messages(validate_action(plain, s, ToolMap{})),
            (std::vector<std::string>{"tool 'anything' is not registered"}));
}

// Each of the three things validation reads is a check of its own; an action with none of them
// is valid in every state and registry, so its check may be left out.
TEST(Validation, OnlyActionsWithoutToolPreconditionsOrDependenciesHaveNoChecks) {
  Action plain;
  // Parameters alone give validation nothing to check.
  plain.parameters = {{"key", "k"}, {"value", 1}};
  EXPECT_FALSE(has_checks(plain));
  EXPECT_TRUE(validate_action(plain, StateStore(), ToolMap()).valid());
  Action tool = plain, pre = plain, dep = plain;
  tool.tool = "ghost";
  pre.preconditions = {{"x", "exists", Value(), ""}};
  dep.state_dependencies = {"never"};
  // Each copy adds exactly one kind of check to the plain action, which shows that one is enough.
  for (const Action* a : {&tool, &pre, &dep}) {
    EXPECT_TRUE(has_checks(*a));
    EXPECT_FALSE(validate_action(*a, StateStore(), ToolMap()).valid());
  }
}

}  // namespace
}  // namespace vek::ir
