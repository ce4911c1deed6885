// Policy registry order and panics; the three rules Python registers.
#include <gtest/gtest.h>

#include "vek-ir/policy.hpp"

namespace vek::ir {
namespace {

using json::Value;

// Actions are built with a fixed id, so expected violations can be written out in full, and checks
// run against a real state store. The registry test calls check_all with hand-made checks, while
// the rule tests go through a helper that makes the rule anew and calls it directly, without a
// registry. Each rule test pairs denials, compared by their exact text, with near misses that must
// pass.
Action call(std::optional<std::string> tool, json::Object params = {}) {
  Action a;
  a.id = "act";
  a.tool = std::move(tool);
  a.parameters = std::move(params);
  return a;
}

PolicyCheck fails_with(std::string m) {
  return [m](const Action&, const StateStore&) -> std::optional<std::string> { return m; };
}
PolicyCheck passes() {
  return [](const Action&, const StateStore&) -> std::optional<std::string> { return std::nullopt; };
}

// The name first is registered twice on purpose: both entries must run and report, so names do not
// identify a policy uniquely.
TEST(PolicyRegistry, ChecksAllInOrderAndSurvivesPanics) {
  StateStore s;
  PolicyRegistry empty;
  EXPECT_TRUE(empty.check_all(call("t"), s).empty());

  PolicyRegistry r;
  r.register_policy("first", "", fails_with("one"));
  r.register_policy("second", "", [](const Action&, const StateStore&) -> std::optional<std::string> {
    // The text boom must not appear in the result, only the fixed message with the policy's name.
    throw std::runtime_error("boom");
  });
  r.register_policy("third", "", passes());
  r.register_policy("first", "again", fails_with("four"));
  // Four policies give three violations, as the passing third leaves no entry, and the one after
  // the throwing check still reports.
  EXPECT_EQ(r.check_all(call("t"), s),
            (std::vector<PolicyViolation>{{"first", "act", "one"},
                                          {"second", "act", "policy 'second' panicked during check"},
                                          {"first", "act", "four"}}));
}

// For known rules only: EXPECT_TRUE does not stop the helper, and the next line dereferences the
// result regardless.
std::optional<std::string> run(std::string_view rule, RuleArgs args, const Action& a, const StateStore& s) {
  auto check = make_rule(rule, args);
  EXPECT_TRUE(check);
  return (*check)(a, s);
}

TEST(PolicyRules, DenyTool) {
  StateStore s;
  RuleArgs rm{.target = "rm"};
  EXPECT_EQ(run("deny_tool", rm, call("rm"), s), "tool 'rm' denied by policy");
  EXPECT_FALSE(run("deny_tool", rm, call("rm2"), s));
  // Upper case is a different tool name.
  EXPECT_FALSE(run("deny_tool", rm, call("RM"), s));
  // No tool at all differs from the empty name tested next, which an absent target does match.
  EXPECT_FALSE(run("deny_tool", rm, call(std::nullopt), s));
  EXPECT_EQ(run("deny_tool", {}, call(""), s), "tool '' denied by policy");
  EXPECT_FALSE(run("deny_tool", {}, call("x"), s));
}

TEST(PolicyRules, DenyToolParam) {
  StateStore s;
  RuleArgs args{.target = "fetch", .key = "url", .pattern = "internal"};
  EXPECT_EQ(run("deny_tool_param", args, call("fetch", {{"url", "http://internal/x"}}), s),
            "param 'url' matches denied pattern 'internal'");
  EXPECT_FALSE(run("deny_tool_param", args, call("fetch", {{"url", "http://public"}}), s));
  EXPECT_FALSE(run("deny_tool_param", args, call("other", {{"url", "internal"}}), s));
  // A missing parameter passes, whereas the null one at the end of this test is denied.
  EXPECT_FALSE(run("deny_tool_param", args, call("fetch", {}), s));
  RuleArgs num{.target = "fetch", .key = "n", .pattern = "23"};
  // The number is searched as the text 123, which contains 23.
  EXPECT_TRUE(run("deny_tool_param", num, call("fetch", {{"n", 123}}), s));
  RuleArgs any{.target = "fetch", .key = "url"};
  EXPECT_EQ(run("deny_tool_param", any, call("fetch", {{"url", Value()}}), s),
            "param 'url' matches denied pattern ''");
}

TEST(PolicyRules, RequireState) {
  StateStore s;
  RuleArgs on{.key = "mode", .value_json = "\"on\""};
  EXPECT_EQ(run("require_state", on, call("t"), s), "state['mode'] must be \"on\"");
  s.set("mode", "off", "t");
  // The action has no tool here, as this rule looks only at the state.
  EXPECT_EQ(run("require_state", on, call(std::nullopt), s), "state['mode'] must be \"on\"");
  s.set("mode", "on", "t");
  EXPECT_FALSE(run("require_state", on, call("t"), s));

  RuleArgs one{.key = "mode", .value_json = "1"};
  // Stored 1.0 does not satisfy an expected 1: equality tells the floating value from the integer,
  // so the next check is still denied.
  s.set("mode", 1.0, "t");
  EXPECT_EQ(run("require_state", one, call("t"), s), "state['mode'] must be 1");
  s.set("mode", 1, "t");
  EXPECT_FALSE(run("require_state", one, call("t"), s));

  // With no expected value the rule wants null. The key is first absent, which is denied, then set
  // to null, which passes.
  RuleArgs null_expected{.key = "k"};
  EXPECT_EQ(run("require_state", null_expected, call("t"), s), "state['k'] must be null");
  s.set("k", Value(), "t");
  EXPECT_FALSE(run("require_state", null_expected, call("t"), s));
  RuleArgs broken{.key = "k", .value_json = "{"};
  EXPECT_FALSE(run("require_state", broken, call("t"), s));
}

TEST(PolicyRules, UnknownRule) {
  // Rule names are matched case-sensitively, so the capital D alone makes this one unknown.
  auto r = make_rule("Deny_tool", {});
  // ASSERT rather than EXPECT, because reading the error below makes sense only on a failed
  // result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown rule type: Deny_tool");
  EXPECT_EQ(r.error().kind, ErrorKind::value);
}

}  // namespace
}  // namespace vek::ir
