// Simulation, equivalence on the two probe states, and optimisation.
#include <gtest/gtest.h>

#include "vek-verify/detail/simulate.hpp"
#include "vek-verify/testing/proposals.hpp"

namespace vek::verify {
namespace {

using namespace testing;
using json::Value;

// Checks final states, equivalence and dependency pruning on proposals made by the shared
// builders. Whole states and dependency lists are compared, so an extra key or a changed order
// fails.
TEST(Simulate, FinalState) {
  EXPECT_TRUE(simulate_proposal(proposal({})).empty());
  json::Object initial{{"a", Value(0)}};
  EXPECT_EQ(simulate_proposal(proposal({}), initial), initial);
  ir::Action failing = write("w", "b", Value(2));
  // The precondition fails, since nothing is absent from the state, but a failure is only
  // reported: b is still written.
  failing.preconditions = {{"nothing", "exists", Value(), ""}};
  EXPECT_EQ(simulate_proposal(proposal({failing}), initial), (json::Object{{"a", Value(0)}, {"b", Value(2)}}));
  // The later level wins, whatever the proposal order.
  ir::Action late = tool_call("late", "x");
  // Needing b puts this action a level after w1, while early needs nothing and runs in the first
  // level.
  late.state_dependencies = {"b"};
  late.expected_effects["a"] = Value("late");
  ir::Action early = tool_call("early", "y");
  early.expected_effects["a"] = Value("early");
  EXPECT_EQ(simulate_proposal(proposal({write("w1", "b", Value(1)), late, early})),
            (json::Object{{"a", Value("late")}, {"b", Value(1)}}));
}

TEST(Simulate, Equivalence) {
  ir::Action read_only = read("r", {});
  ir::Action call = tool_call("t", "x");
  EXPECT_TRUE(proposals_equivalent(proposal({}), proposal({read_only, call})));
  EXPECT_FALSE(proposals_equivalent(proposal({write("w", "k", std::nullopt)}), proposal({})));
  ir::Action effect = tool_call("t", "x");
  effect.expected_effects["b"] = Value(2);
  // Only the final values count, not which kind of action wrote them or in what order.
  EXPECT_TRUE(proposals_equivalent(proposal({write("1", "a", Value(1)), write("2", "b", Value(2))}),
                                   proposal({effect, write("3", "a", Value(1))})));
  // The integer 1 and the number 1.0 are different values here.
  EXPECT_FALSE(proposals_equivalent(proposal({write("1", "a", Value(1))}), proposal({write("1", "a", Value(1.0))})));
  // The second probe holds x = 1: writing x = 1 is then invisible, but not from the empty state.
  EXPECT_FALSE(proposals_equivalent(proposal({write("1", "x", Value(1))}), proposal({})));
}

TEST(Simulate, Optimize) {
  ir::Action config_reader = read("r", {"config"});
  auto p = proposal({config_reader});
  p.source = "src";
  p.context["c"] = Value(1);
  auto o = optimize_proposal(p);
  EXPECT_TRUE(o.actions[0].state_dependencies.empty());
  EXPECT_EQ(o.id, p.id);
  EXPECT_EQ(o.source, "src");
  EXPECT_EQ(o.context, p.context);
  EXPECT_EQ(o.timestamp, p.timestamp);

  ir::Action self = write("w", "k");
  // The action's own key k stays, later stays because an effect writes it, and gone is dropped.
  self.state_dependencies = {"k", "gone", "later"};
  ir::Action numeric;
  numeric.type = ir::ActionType::state_write;
  // A key that is not a string does not count as written, so the dependency on "7" below is
  // dropped.
  numeric.parameters["key"] = Value(7);
  ir::Action later_effect = tool_call("t", "x");
  later_effect.expected_effects["later"] = Value(1);
  ir::Action reader = read("r", {"7", "later", "k"});
  auto q = proposal({self, numeric, later_effect, reader});
  auto oq = optimize_proposal(q);
  EXPECT_EQ(oq.actions[0].state_dependencies, (std::vector<std::string>{"k", "later"}));
  EXPECT_EQ(oq.actions[3].state_dependencies, (std::vector<std::string>{"later", "k"}));
  EXPECT_EQ(oq.actions.size(), 4u);
  // Pruning leaves every write in place, so a second run finds the same written keys and changes
  // nothing.
  EXPECT_EQ(optimize_proposal(oq), oq);
}

}  // namespace
}  // namespace vek::verify
