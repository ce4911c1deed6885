// The executor on small fakes: attempts, back-off and timeouts that suspend, remembered results
// and the checks before them, rollback, capabilities and budget, concurrent levels, expected
// effects.
#include <algorithm>

#include <gtest/gtest.h>

#include "vek-base/async/task_group.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/testing/executor.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;
using testing::event_kinds;
using testing::proposal_of;
using testing::run;
using testing::ScriptedCallback;

// Runs whole proposals, written as JSON, through the executor and checks what they leave behind:
// results, cost, logged events, spans and the state. The fixture holds one runtime and one
// scripted tool, and the runtime's callback slot shares that same tool object. A test therefore
// sets the tool's reply or delay first, then executes, then reads the log and state directly.
// Several proposals run in one test share the runtime, so remembered results, state and events
// carry over from one to the next.
struct ExecutorTest : ::testing::Test {
  Runtime rt;
  std::shared_ptr<ScriptedCallback> tool = std::make_shared<ScriptedCallback>();

  // By default the tool echoes its parameters as output, so a test that sets no reply gets a
  // success. Tests may replace the reply later because the slot holds the same object, not a copy.
  void SetUp() override {
    tool->reply = [](const std::string&, const json::Value& p) -> ActionOutcome { return p; };
    rt.tool_callback.without_lock() = tool;
    run(register_tool(rt, "t"));
  }
  ProposalRun execute(std::string_view json_text) {
    auto p = proposal_of(json_text);
    // The proposal is a local variable; it outlives the execution because run returns only once
    // the execution has produced its result.
    return run(execute_proposal(rt, p));
  }
  // Returns the first span of that name, as a reference into the log. It throws when there is
  // none, so a missing span fails the test instead of giving a dangling or empty value.
  const eventlog::EventSpan& span_named(std::string_view name) {
    for (const auto& s : rt.event_log->without_lock().spans())
      if (s.name == name) return s;
    throw std::runtime_error("no span");
  }
};

// Two retries allow three attempts, with a wait before the second and the third: 100 + 200 = 300
// ms at the least.
TEST_F(ExecutorTest, RetryWaitsDoublingAndLogsEveryAttempt) {
  tool->reply = [](const std::string&, const json::Value&) -> ActionOutcome { return std::unexpected("down"); };
  auto start = async::Clock::now();
  auto r = execute(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t","failure_behavior":"retry","max_retries":2}]})");
  EXPECT_GE(async::Clock::now() - start, 300ms);  // 100 ms, then 200 ms
  EXPECT_EQ(tool->calls.size(), 3u);
  EXPECT_EQ(r.result.results[0].status, ir::ActionStatus::failed);
  EXPECT_EQ(r.result.results[0].error, "down");
  EXPECT_EQ(r.result.cost.retries, 2u);
  EXPECT_EQ(event_kinds(rt), (std::vector<std::string>{
                                 "proposal_received", "action_validated", "action_executing", "action_failed",
                                 "action_retrying", "action_executing", "action_failed", "action_retrying",
                                 "action_executing", "action_failed"}));
  const auto& events = rt.event_log->without_lock().events();
  // A retry event carries the number of the attempt about to start, so the first one, at index 4,
  // says 2. The failure event at index 9 carries the attempt that just failed, which is 3.
  EXPECT_EQ(json::to_text(json::Value(events[4].data)), R"({"attempt":2})");
  EXPECT_EQ(json::to_text(json::Value(events[9].data)), R"({"attempt":3,"error":"down"})");
}

TEST_F(ExecutorTest, SecondAttemptSucceedsAndCountsOneRetry) {
  int calls = 0;
  tool->reply = [&](const std::string&, const json::Value&) -> ActionOutcome {
    if (++calls == 1) return std::unexpected("flaky");
    return json::Value("ok");
  };
  // 4294967295 is the largest 32-bit unsigned number. An attempt count of retries plus one would
  // wrap to 0 in 32 bits, so the second call also shows that the limit is handled at its upper
  // end.
  auto r = execute(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t","failure_behavior":"retry","max_retries":4294967295}]})");
  EXPECT_EQ(r.result.results[0].status, ir::ActionStatus::succeeded);
  EXPECT_EQ(r.result.cost.retries, 1u);
  EXPECT_EQ(calls, 2);
}

// With the skip behavior the five allowed retries are not used: one call, and the result is
// skipped rather than failed. It still carries the tool's own error text.
TEST_F(ExecutorTest, SkipAndAbortMakeOneAttempt) {
  tool->reply = [](const std::string&, const json::Value&) -> ActionOutcome { return std::unexpected("no"); };
  auto r = execute(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t","failure_behavior":"skip","max_retries":5}]})");
  EXPECT_EQ(tool->calls.size(), 1u);
  EXPECT_EQ(r.result.results[0].status, ir::ActionStatus::skipped);
  EXPECT_EQ(r.result.results[0].error, "no");
  EXPECT_EQ(r.result.cost.actions_skipped, 1u);
}

// The limit applies to each attempt anew, not to the action as a whole. Two attempts of 50 ms with
// one 100 ms wait between them take about 200 ms, far below the 10 s the tool would need even
// once.
TEST_F(ExecutorTest, TimeoutCancelsASuspendedDispatchPerAttempt) {
  tool->delay = 10s;
  auto start = async::Clock::now();
  auto r = execute(
      R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t","timeout_ms":50,"failure_behavior":"retry","max_retries":1}]})");
  EXPECT_LT(async::Clock::now() - start, 5s);
  EXPECT_EQ(r.result.results[0].error, "action timed out after 50ms");
  EXPECT_EQ(tool->calls.size(), 2u);
  // The dropped dispatch gave back the callback slot's lock.
  tool->delay = {};
  auto again = execute(R"({"id":"q","actions":[{"id":"b","type":"tool_call","tool":"t","timeout_ms":50}]})");
  // This action has the same 50 ms limit, so it succeeds only if it gets to the tool within that
  // time.
  EXPECT_EQ(again.result.results[0].status, ir::ActionStatus::succeeded);
}

// A limit of 0 ms does not refuse the action up front: a state write never has to wait, so it is
// done before the limit can cut it off.
TEST_F(ExecutorTest, ZeroTimeoutLetsADispatchThatDoesNotWaitFinish) {
  auto r = execute(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1},"timeout_ms":0}]})");
  EXPECT_EQ(r.result.results[0].status, ir::ActionStatus::succeeded);
  // A deadline beyond the clock's range is no limit.
  auto far = execute(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1},"timeout_ms":18446744073709551615}]})");
  // 18446744073709551615 is the largest 64-bit unsigned number; added to the present time as
  // milliseconds it would overflow, and a wrapped deadline in the past could end the action at
  // once.
  EXPECT_EQ(far.result.results[0].status, ir::ActionStatus::succeeded);
}

// The calls differ only in their action id, which is not part of dedup_key, so the second and
// third match what the first left behind.
TEST_F(ExecutorTest, RememberedResultIsServedOnlyAfterTheChecks) {
  auto call = [](std::string_view id) {
    return std::string(R"({"id":"p","actions":[{"id":")") + std::string(id) +
           R"(","type":"tool_call","tool":"t","idempotent":true,"parameters":{"b":1,"a":2}}]})";
  };
  auto first = execute(call("a1"));
  auto second = execute(call("a2"));
  EXPECT_EQ(tool->calls.size(), 1u);
  const auto& hit = second.result.results[0];
  // The remembered result is given out under the id of the asking action, with a duration of zero
  // because no dispatch took place.
  EXPECT_EQ(hit.action_id, "a2");
  EXPECT_EQ(hit.duration_ms, 0.0);
  EXPECT_EQ(hit.output, first.result.results[0].output);
  const auto& last = rt.event_log->without_lock().events().back();
  EXPECT_EQ(eventlog::kind_name(last.kind), "action_deduplicated");
  // The event names the action that really ran, so the log leads from a2 back to a1.
  EXPECT_EQ(json::to_text(json::Value(last.data)), R"({"cached_action_id":"a1"})");

  // A policy added since refuses the call instead of the remembered answer.
  run(add_policy(rt, "no_t", [](const ir::Action&, const ir::StateStore&) -> std::optional<std::string> {
    return "t is off";
  }));
  // The call still matches the remembered one, so a rejection here proves that policies are
  // checked before remembered results are looked up.
  auto third = execute(call("a3"));
  EXPECT_EQ(third.result.results[0].status, ir::ActionStatus::rejected);
  EXPECT_EQ(third.result.results[0].error, "policy 'no_t': t is off");
  EXPECT_EQ(eventlog::kind_name(rt.event_log->without_lock().events().back().kind), "policy_violation");
}

TEST_F(ExecutorTest, DeniedToolRefusesItsRememberedResult) {
  auto first = execute(R"({"id":"p","actions":[{"id":"a1","type":"tool_call","tool":"t","idempotent":true}]})");
  ASSERT_EQ(first.result.results[0].status, ir::ActionStatus::succeeded);
  // The denial is put in place after the first success. The second call would match the remembered
  // result, yet the capability check comes first and refuses it.
  rt.capabilities.without_lock() = Capabilities{.denied_tools = {"t"}};
  auto second = execute(R"({"id":"p","actions":[{"id":"a2","type":"tool_call","tool":"t","idempotent":true}]})");
  EXPECT_EQ(second.result.results[0].status, ir::ActionStatus::rejected);
  EXPECT_EQ(second.result.results[0].error, "capability denied: tool 't' not allowed");
}

// Action a names no failure behavior, and its failure aborts the proposal: that is the default.
// The undo then has to cover the state, the change history and the remembered results alike.
TEST_F(ExecutorTest, AbortSkipsRollsBackAndForgetsRememberedResults) {
  rt.state->set("base", 0, "python");
  // Taken after the write of base, so the later comparison shows that the history shrinks back to
  // exactly this point and base itself is kept.
  const size_t history = rt.state->history_len();
  tool->reply = [](const std::string& name, const json::Value&) -> ActionOutcome {
    if (name == "bad") return std::unexpected("broke");
    return json::Value(1);
  };
  run(register_tool(rt, "bad"));
  auto r = execute(R"({"id":"p","actions":[
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1},"idempotent":true},
    {"id":"a","type":"tool_call","tool":"bad","state_dependencies":["k"]},
    {"id":"b","type":"tool_call","tool":"t","state_dependencies":["k"],"failure_behavior":"retry","expected_effects":{"m":1}},
    {"id":"c","type":"assertion","parameters":{"key":"k","expected":1},"state_dependencies":["z"],"expected_effects":{"z":1}},
    {"id":"d","type":"state_read","parameters":{"key":"z"},"state_dependencies":["m"]}]})");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& x : r.result.results) got.emplace_back(x.action_id, x.error.value_or(""));
  // Levels: [w, c], [a, b], [d]: c's own dependency has no earlier writer, d waits for b's effect.
  EXPECT_EQ(r.result.results[0].status, ir::ActionStatus::succeeded);
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"a", "broke"}));
  // b shares a level with a and comes after it, so it is skipped in the abort itself. d belongs to
  // a later level that was never begun and gets the other message.
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"b", "skipped due to abort"}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"d", "skipped due to earlier abort"}));
  // k did not exist before the proposal, so taking back the write removes the key rather than
  // storing an empty value.
  EXPECT_FALSE(rt.state->exists("k"));
  EXPECT_EQ(rt.state->history_len(), history);
  EXPECT_EQ(span_named("proposal.execute").status, eventlog::SpanStatus::error);
  auto kinds = event_kinds(rt);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"state_snapshot", "state_rollback"}));
  // w succeeded and was idempotent, but its write was undone. Were its result still remembered, a
  // later equal write would be answered from memory and k would stay missing.
  EXPECT_TRUE(rt.idempotent_results.without_lock().empty());
  auto again = execute(R"({"id":"q","actions":[{"id":"w2","type":"state_write","parameters":{"key":"k","value":1},"idempotent":true}]})");
  // w2 has the same type and parameters as w. A last event of state_changed, not
  // action_deduplicated, shows that it really wrote.
  EXPECT_EQ(eventlog::kind_name(rt.event_log->without_lock().events().back().kind), "state_changed");
  EXPECT_TRUE(rt.state->exists("k"));
}

// The limit on actions refuses the proposal as a whole, while the list of state keys is applied to
// each action on its own.
TEST_F(ExecutorTest, CapabilityLimits) {
  rt.capabilities.without_lock() = Capabilities{.max_actions = 2, .allowed_state_keys = {"ok"}};
  auto too_many = execute(R"({"id":"p","actions":[{"id":"a","type":"state_read","parameters":{"key":"ok"}},
    {"id":"b","type":"state_read","parameters":{"key":"ok"}},{"id":"c","type":"state_read","parameters":{"key":"ok"}}]})");
  for (const auto& r : too_many.result.results)
    EXPECT_EQ(r.error, "capability denied: proposal has 3 actions, max allowed is 2");
  // Since no action of the refused proposal started, it costs nothing and no snapshots were taken.
  EXPECT_EQ(too_many.result.cost, ir::ExecutionCost{});
  EXPECT_TRUE(too_many.pre_action_states.empty());

  auto keys = execute(R"({"id":"p","actions":[{"id":"a","type":"state_write","parameters":{"key":"no","value":1}},
    {"id":"b","type":"state_read","parameters":{"key":5},"failure_behavior":"skip"}]})");
  // The rejection of a does not stop b, which still reaches its own dispatch.
  EXPECT_EQ(keys.result.results[0].error, "capability denied: state key 'no' not allowed");
  // A key that is not a string passes the check and fails in the dispatch.
  EXPECT_EQ(keys.result.results[1].error, "state_read requires 'key' parameter");
}

// The budget is checked before an action that runs alone, but not inside a level whose actions run
// together. Whoever changes how levels are run also changes where the budget takes hold.
TEST_F(ExecutorTest, BudgetStopsOnlyActionsRunOneAtATime) {
  rt.cost_budget.without_lock() = CostBudget{.max_actions = 0};
  auto chain = execute(R"({"id":"p","actions":[
    {"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"b","type":"state_write","parameters":{"key":"k","value":2}}]})");
  for (const auto& r : chain.result.results) EXPECT_EQ(r.error, "cost budget exceeded");
  // Refusal for lack of budget is no abort, so the span of the proposal ends as ok although
  // nothing ran.
  EXPECT_EQ(span_named("proposal.execute").status, eventlog::SpanStatus::ok);

  // The budget of zero actions is still in force. Both actions use skip, so the level runs
  // together and both succeed.
  auto level = execute(R"({"id":"q","actions":[
    {"id":"a","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"},
    {"id":"b","type":"state_write","parameters":{"key":"y","value":2},"failure_behavior":"skip"}]})");
  for (const auto& r : level.result.results) EXPECT_EQ(r.status, ir::ActionStatus::succeeded);

  rt.cost_budget.without_lock() = CostBudget{.max_tool_calls = 1};
  // The dependencies force the order t1, w, t2: w waits for the effect s, and t2 for the write of
  // s2.
  auto calls = execute(R"({"id":"r","actions":[
    {"id":"t1","type":"tool_call","tool":"t","expected_effects":{"s":1}},
    {"id":"w","type":"state_write","parameters":{"key":"s2","value":1},"state_dependencies":["s"]},
    {"id":"t2","type":"tool_call","tool":"t","state_dependencies":["s2"]}]})");
  // After t1 the one tool call is used up. That stops t2 but not w, as a state write makes no tool
  // call.
  EXPECT_EQ(calls.result.results[1].status, ir::ActionStatus::succeeded);
  EXPECT_EQ(calls.result.results[2].error, "cost budget exceeded");
}

// No action here aborts on failure, which lets the level run together: skip and retry may be
// mixed.
TEST_F(ExecutorTest, ConcurrentLevelInterleavesAtWaitsAndKeepsLevelOrder) {
  tool->delay = 20ms;
  auto r = execute(R"({"id":"p","actions":[
    {"id":"a","type":"tool_call","tool":"t","failure_behavior":"skip"},
    {"id":"b","type":"tool_call","tool":"t","failure_behavior":"retry"},
    {"id":"c","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"skip"}]})");
  std::vector<std::string> ids;
  for (const auto& x : r.result.results) ids.push_back(x.action_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  auto kinds = event_kinds(rt, true);
  // Gives the position of the first match, or the length of the list when there is none. A missing
  // event on the left of a less-than check therefore makes that check fail.
  auto at = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  // c finished while a and b were still waiting for their tool.
  EXPECT_LT(at("action_executing@b"), at("action_succeeded@a"));
  EXPECT_LT(at("action_succeeded@c"), at("action_succeeded@a"));
  EXPECT_EQ(r.pre_action_states.size(), 3u);
}

// An action that waits for an earlier writer runs a level later than the one after it; the
// results still come back in proposal order, with the tool call counted as the tool call.
TEST_F(ExecutorTest, ResultsComeBackInProposalOrderWhateverTheLevels) {
  // reader needs k, so it must wait for writer. other needs nothing and runs in the first level,
  // ahead of reader although it is listed after it.
  auto r = execute(R"({"id":"p","actions":[
    {"id":"writer","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"skip"},
    {"id":"reader","type":"tool_call","tool":"t","state_dependencies":["k"],"failure_behavior":"skip"},
    {"id":"other","type":"state_write","parameters":{"key":"j","value":2},"failure_behavior":"skip"}]})");
  auto kinds = event_kinds(rt, true);
  auto at = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  // Makes sure that the order of running really differs from the proposal's order; without that,
  // the check of the ids below would prove nothing.
  ASSERT_LT(at("action_succeeded@other"), at("action_succeeded@reader"));
  std::vector<std::string> ids;
  for (const auto& x : r.result.results) ids.push_back(x.action_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"writer", "reader", "other"}));
  EXPECT_EQ(r.result.results[1].status, ir::ActionStatus::succeeded) << r.result.results[1].error.value_or("");
  // Only reader is a tool call. If results and actions were paired by the order of running, the
  // call could be counted for the wrong action.
  EXPECT_EQ(r.result.cost.tool_calls, 1u);
  EXPECT_EQ(r.result.cost.actions_executed, 3u);
}

// The action writes k=2 but declares the effect k=1, and the effect is what remains in the state,
// in the result and in the event.
TEST_F(ExecutorTest, ExpectedEffectsWinOverTheDispatchWrites) {
  auto r = execute(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":2},
    "expected_effects":{"k":1,"j":5}}]})");
  EXPECT_EQ(rt.state->get("k"), json::Value(1));
  EXPECT_EQ(json::to_text(json::Value(r.result.results[0].state_changes)), R"({"j":5,"k":1})");
  EXPECT_EQ(json::to_text(json::Value(rt.event_log->without_lock().events().back().data)), R"({"changes":{"j":5,"k":1}})");
  // The change is recorded under the id of the action, which sets it apart from writes by others.
  EXPECT_EQ(rt.state->changes_since(0).front().actor, "w");
  // A write of another key than the effects' counts beside them.
  r = execute(R"({"id":"q","actions":[{"id":"x","type":"state_write","parameters":{"key":"m","value":3},
    "expected_effects":{"n":4}}]})");
  EXPECT_EQ(json::to_text(json::Value(r.result.results[0].state_changes)), R"({"m":3,"n":4})");
}

// What each action's declared keys held before it ran; a repeated id keeps the later action's.
TEST_F(ExecutorTest, PreActionStatesKeepTheLaterOfARepeatedId) {
  // k goes 0, 1, 2 over the proposal, so each snapshot value tells when it was taken.
  rt.state->set("k", json::Value(0), "python");
  auto r = execute(R"({"id":"p","actions":[
    {"id":"a","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"abort"},
    {"id":"b","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"],"failure_behavior":"abort"},
    {"id":"a","type":"state_write","parameters":{"key":"k","value":2},"failure_behavior":"abort"}]})");
  const PreActionStates& before = r.pre_action_states;
  // Three actions but only two distinct ids, so there are two entries.
  EXPECT_EQ(before.size(), 2u);
  ASSERT_NE(before.find("a"), nullptr);
  // The first a saw 0 and the second saw 1; finding 1 shows that the second snapshot replaced the
  // first.
  EXPECT_EQ(json::to_text(json::Value(*before.find("a"))), R"({"k":1})");
  // b's snapshot lies after the first write and before the second, so it holds 1 and not 2.
  EXPECT_EQ(json::to_text(json::Value(*before.find("b"))), R"({"k":1})");
  EXPECT_EQ(before.find("c"), nullptr);
}

// Results come in proposal order, a repeated id at its last position; with every id once, the
// order the levels ran in does not matter.
TEST_F(ExecutorTest, ResultsTakeTheLastPositionOfTheirId) {
  struct Case {
    const char* actions;
    const char* order;
  } cases[] = {
      {R"({"id":"a","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"},
          {"id":"b","type":"state_write","parameters":{"key":"y","value":1},"failure_behavior":"skip"},
          {"id":"a","type":"state_write","parameters":{"key":"z","value":1},"failure_behavior":"skip"})",
       "b,a,a"},
      // c waits for b's write, so it runs in a later level than d.
      {R"({"id":"b","type":"state_write","parameters":{"key":"k","value":1},"failure_behavior":"skip"},
          {"id":"c","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"],"failure_behavior":"skip"},
          {"id":"d","type":"state_write","parameters":{"key":"j","value":1},"failure_behavior":"skip"})",
       "b,c,d"},
  };
  // The cases share one runtime, so the second starts with the keys x, y and z left by the first;
  // it uses other keys.
  for (const Case& c : cases) {
    auto r = execute(std::string(R"({"id":"p","actions":[)") + c.actions + "]}");
    std::string order;
    for (const auto& result : r.result.results) order += (order.empty() ? "" : ",") + result.action_id;
    EXPECT_EQ(order, c.order) << c.actions;
  }
}

// An action's timestamps, its duration and its span come off one clock: they agree with each
// other and with the time outside, whether the action ran inline or waited.
TEST_F(ExecutorTest, AnActionsTimesAgree) {
  tool->delay = 20ms;
  const Timestamp before = vek::now();
  auto r = execute(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"t","type":"tool_call","tool":"t"}]})");
  const Timestamp after = vek::now();
  const auto& log = rt.event_log->without_lock();
  for (const auto& result : r.result.results) {
    SCOPED_TRACE(result.action_id);
    std::vector<Timestamp> times;
    for (const auto& e : log.events())
      if (e.action_id == result.action_id) times.push_back(e.timestamp);
    // Both log validated, executing and succeeded. The write adds a state_changed event, while the
    // tool call changes no state, which makes 4 against 3.
    ASSERT_EQ(times.size(), result.action_id == "w" ? 4u : 3u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_LE(before, times.front());
    EXPECT_LE(times.back(), after);
    // The result is stamped as its success is logged (the third event).
    EXPECT_EQ(result.timestamp, times[2]);
    // The spans are looked up by name, which works here because each action type occurs just once.
    const auto& span = span_named(result.action_id == "w" ? "action.state_write" : "action.tool_call");
    ASSERT_TRUE(span.end_time);
    const double span_ms = std::chrono::duration<double, std::milli>(*span.end_time - span.start_time).count();
    ASSERT_TRUE(result.duration_ms);
    EXPECT_GE(*result.duration_ms, 0.0);
    // The measured duration lies within the span, so it can be at most as long.
    EXPECT_LE(*result.duration_ms, span_ms);
    if (result.action_id == "t") EXPECT_GE(*result.duration_ms, 20.0);
  }
  // The write is stamped within its action's attempt.
  const auto changes = rt.state->changes_since(0);
  // The echoing tool writes nothing, so the one change in the history must be the write of w.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_LE(before, changes[0].timestamp);
  // The write comes before the success is logged, and the result takes its time from that event.
  EXPECT_LE(changes[0].timestamp, r.result.results[0].timestamp);
}

// Actions run together take the end of the one before as their start; a run of refused ones,
// which read no clock of their own for an attempt, must still move along in time.
TEST_F(ExecutorTest, TimeMovesAlongALevelOfRefusedActions) {
  std::string actions;
  for (int i = 0; i < 64; ++i) {
    if (i) actions += ",";
    // Doubled braces stand for single ones in the format text; only the pair after r is filled,
    // with the number of the action.
    actions += fmt::format(R"({{"id":"r{}","type":"tool_call","tool":"missing","failure_behavior":"skip"}})", i);
  }
  auto r = execute(R"({"id":"p","actions":[)" + actions + "]}");
  ASSERT_EQ(r.result.results.size(), 64u);
  std::vector<Timestamp> times;
  for (const auto& e : rt.event_log->without_lock().events())
    if (e.action_id) times.push_back(e.timestamp);
  // One event for each action: a call of an unregistered tool is refused before it is validated or
  // started, so no further events follow.
  ASSERT_EQ(times.size(), 64u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // The sorted check above would also pass if all the times were equal. This strict comparison
  // makes sure that time really advanced within the level.
  EXPECT_LT(times.front(), times.back());
  EXPECT_LT(r.result.results.front().timestamp, r.result.results.back().timestamp);
}

TEST_F(ExecutorTest, SpansNestActionsUnderTheProposal) {
  execute(R"({"id":"p","actions":[{"id":"a","type":"tool_call","tool":"t"},{"id":"r","type":"tool_call","tool":"missing"}]})");
  const auto& spans = rt.event_log->without_lock().spans();
  // The proposal's span comes first, then one for each action. The refused action has a span too,
  // although its tool was never called.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].name, "action.tool_call");
  // The parent link places the action below the proposal, and the shared trace id ties both to the
  // same run.
  EXPECT_EQ(spans[1].parent_id, spans[0].span_id);
  EXPECT_EQ(spans[1].trace_id, spans[0].trace_id);
  EXPECT_EQ(json::to_text(json::Value(spans[1].attributes)), R"({"action_id":"a","tool":"t"})");
  EXPECT_EQ(spans[1].status, eventlog::SpanStatus::ok);
  EXPECT_EQ(spans[2].status, eventlog::SpanStatus::error);
}

// Every action span is ended, with the status of how its action ended.
TEST_F(ExecutorTest, ActionSpansEndWithTheirActionsOutcome) {
  // The reply fails only when the parameters hold the key fail, so a single tool can serve the
  // successes and the failures of this proposal.
  tool->reply = [](const std::string&, const json::Value& p) -> ActionOutcome {
    if (p.find("fail")) return std::unexpected("down");
    return p;
  };
  // rej stands last because it leaves its failure behavior at the default; skip and retry, which
  // fail before it, let the proposal go on.
  execute(R"({"id":"p","actions":[
    {"id":"ok","type":"tool_call","tool":"t"},
    {"id":"idem","type":"tool_call","tool":"t","idempotent":true},
    {"id":"again","type":"tool_call","tool":"t","idempotent":true},
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"r","type":"state_read","parameters":{"key":"k"}},
    {"id":"as","type":"assertion","parameters":{"key":"k","expected":1}},
    {"id":"skip","type":"tool_call","tool":"t","parameters":{"fail":1},"failure_behavior":"skip"},
    {"id":"retry","type":"tool_call","tool":"t","parameters":{"fail":1},"failure_behavior":"retry","max_retries":0},
    {"id":"rej","type":"tool_call","tool":"missing"}]})");
  // A skipped action leaves its span unset, neither ok nor error. One whose retries are used up
  // and one that was refused both end in error, and an answer from memory counts as ok.
  const std::vector<std::tuple<std::string, std::string, eventlog::SpanStatus>> expected{
      {"ok", "action.tool_call", eventlog::SpanStatus::ok},
      {"idem", "action.tool_call", eventlog::SpanStatus::ok},
      {"again", "action.tool_call", eventlog::SpanStatus::ok},
      {"w", "action.state_write", eventlog::SpanStatus::ok},
      {"r", "action.state_read", eventlog::SpanStatus::ok},
      {"as", "action.assertion", eventlog::SpanStatus::ok},
      {"skip", "action.tool_call", eventlog::SpanStatus::unset},
      {"retry", "action.tool_call", eventlog::SpanStatus::error},
      {"rej", "action.tool_call", eventlog::SpanStatus::error}};
  const auto& spans = rt.event_log->without_lock().spans();
  ASSERT_EQ(spans.size(), expected.size() + 1);
  // The proposal's own span stays ok even though actions below it failed, since none of them
  // aborted the run.
  EXPECT_EQ(spans[0].status, eventlog::SpanStatus::ok);
  for (const auto& [id, name, status] : expected) {
    // Several spans share the name action.tool_call, so the action_id attribute is what tells them
    // apart.
    auto it = std::find_if(spans.begin(), spans.end(), [&](const eventlog::EventSpan& s) {
      auto a = s.attributes.find("action_id");
      return a != s.attributes.end() && a->second == json::Value(id);
    });
    // Stops the test when the span is missing, as the checks below read through the iterator.
    ASSERT_NE(it, spans.end()) << id;
    EXPECT_EQ(it->name, name) << id;
    EXPECT_EQ(it->status, status) << id;
    EXPECT_TRUE(it->end_time) << id;
  }
  for (const auto& s : spans) EXPECT_TRUE(s.end_time) << s.name;
  const auto kinds = event_kinds(rt);
  // ok, idem and again make the same call. ok is not idempotent, so idem still has to run, and
  // only again is answered from memory.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "action_deduplicated"), 1);
}

// A rollback takes back only what the proposal's actions wrote, to the values from before the
// proposal; what the tool callback (or anyone else) wrote meanwhile stays.
TEST_F(ExecutorTest, RollbackKeepsWhatOthersWrote) {
  rt.state->set("k", "before", "python");
  // The callback itself writes k between the two writes of the proposal, so undoing has to sort
  // out whose change is whose on the same key.
  tool->reply = [&](const std::string& name, const json::Value&) -> ActionOutcome {
    if (name == "bad") return std::unexpected("broke");
    rt.state->set("from_tool", 1, "python");
    rt.state->set("k", "tool", "python");
    return json::Value(1);
  };
  run(register_tool(rt, "bad"));
  // Taken after the first set, so that write does not show up among the kept changes below.
  const size_t history = rt.state->history_len();
  // The dependencies make a chain: w writes k, t needs k and yields e, w2 needs e, and a, which
  // fails, needs k again. k thus goes from before to 1, to tool and to 2.
  auto r = execute(R"({"id":"p","actions":[
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"t","type":"tool_call","tool":"t","state_dependencies":["k"],"expected_effects":{"e":1}},
    {"id":"w2","type":"state_write","parameters":{"key":"k","value":2},"state_dependencies":["e"]},
    {"id":"a","type":"tool_call","tool":"bad","state_dependencies":["k"]}]})");
  EXPECT_EQ(r.result.results[3].status, ir::ActionStatus::failed);
  // The value goes back to the one from before the proposal, not to the tool's value in between,
  // because the proposal's actions wrote this key.
  EXPECT_EQ(rt.state->get("k"), json::Value("before"));
  EXPECT_FALSE(rt.state->exists("e"));
  EXPECT_EQ(rt.state->get("from_tool"), json::Value(1));
  std::vector<std::string> kept;
  for (const auto& c : rt.state->changes_since(history)) kept.push_back(c.key + "@" + c.actor);
  // The callback's own two changes stay in the history, even the one on k whose value was put
  // back, while those of w, t and w2 are gone.
  EXPECT_EQ(kept, (std::vector<std::string>{"from_tool@python", "k@python"}));
  // The snapshot event shows the state from before the proposal.
  const auto& events = rt.event_log->without_lock().events();
  // The last two events are the snapshot and the rollback. Neither e nor from_tool appears in the
  // snapshot, since neither existed beforehand.
  EXPECT_EQ(json::to_text(json::Value(events[events.size() - 2].data)), R"({"state":{"k":"before"}})");
}

// A remembered state write is served without writing, so its result claims no change.
TEST_F(ExecutorTest, RememberedResultClaimsNoChange) {
  const std::string write = R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1},"idempotent":true}]})";
  auto first = execute(write);
  EXPECT_EQ(json::to_text(json::Value(first.result.results[0].state_changes)), R"({"k":1})");
  // Changes k between the two runs, so that a second real write would show itself by setting it
  // back to 1.
  rt.state->set("k", 2, "python");
  auto again = execute(write);
  EXPECT_EQ(eventlog::kind_name(rt.event_log->without_lock().events().back().kind), "action_deduplicated");
  // The first result listed k=1. Were that list repeated here, a reader would take it for a write
  // that never happened.
  EXPECT_TRUE(again.result.results[0].state_changes.empty());
  EXPECT_EQ(rt.state->get("k"), json::Value(2));
}

// A panic out of the tool callback leaves the proposal only after its writes were taken back.
TEST_F(ExecutorTest, PanicInACallbackStillRollsBack) {
  // The callback throws instead of returning an error, so this is no ordinary failed action and no
  // result comes back: the exception has to pass through the whole execution.
  tool->reply = [](const std::string&, const json::Value&) -> ActionOutcome { throw Panic("callback panicked"); };
  EXPECT_THROW(execute(R"({"id":"p","actions":[
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"t","type":"tool_call","tool":"t","state_dependencies":["k"]}]})"),
               Panic);
  EXPECT_FALSE(rt.state->exists("k"));
  // Nothing was written before the proposal in this test, so an empty history means that the write
  // of w was taken back fully.
  EXPECT_EQ(rt.state->history_len(), 0u);
  EXPECT_EQ(span_named("proposal.execute").status, eventlog::SpanStatus::error);
}

// In a level run together, the retries of an action that waited count with those of the
// actions that finished at once (none): the cost holds each once.
TEST_F(ExecutorTest, RetriesOfALevelRunTogetherCountOnce) {
  int calls = 0;
  tool->reply = [&](const std::string&, const json::Value&) -> ActionOutcome {
    if (++calls == 1) return std::unexpected("flaky");
    return json::Value("ok");
  };
  // a fails once and succeeds on its second call, while w and v finish without waiting. All three
  // belong to the same level.
  auto r = execute(R"({"id":"p","actions":[
    {"id":"w","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"},
    {"id":"a","type":"tool_call","tool":"t","failure_behavior":"retry","max_retries":2},
    {"id":"v","type":"state_write","parameters":{"key":"y","value":2},"failure_behavior":"skip"}]})");
  ASSERT_EQ(r.result.results.size(), 3u);
  for (const auto& x : r.result.results) EXPECT_EQ(x.status, ir::ActionStatus::succeeded) << x.action_id;
  EXPECT_EQ(r.result.cost.retries, 1u);
  // a counts as one executed action in spite of its two attempts; the extra attempt appears only
  // under retries.
  EXPECT_EQ(r.result.cost.actions_executed, 3u);
  EXPECT_EQ(calls, 2);
}

// In a level that mixes actions answered at once with actions that wait, each runs until its
// first wait in level order: the waiting ones have begun before the next one starts, the others
// have finished. Results still come back in level order.
TEST_F(ExecutorTest, MixedLevelRunsInLevelOrderUntilTheFirstWait) {
  tool->delay = 20ms;
  auto r = execute(R"({"id":"p","actions":[
    {"id":"a","type":"tool_call","tool":"t","failure_behavior":"skip"},
    {"id":"b","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"},
    {"id":"c","type":"tool_call","tool":"t","failure_behavior":"skip"},
    {"id":"d","type":"state_read","parameters":{"key":"x"},"failure_behavior":"skip"}]})");
  std::vector<std::string> ids;
  for (const auto& x : r.result.results) ids.push_back(x.action_id + ":" + std::string(ir::display_name(x.status)));
  EXPECT_EQ(ids, (std::vector<std::string>{"a:Succeeded", "b:Succeeded", "c:Succeeded", "d:Succeeded"}));
  // d reads the value b wrote in the same level, which works because b had finished before d
  // started while a and c were still waiting.
  EXPECT_EQ(r.result.results[3].output, json::Value(1));
  EXPECT_EQ(event_kinds(rt, true), (std::vector<std::string>{
                                        "proposal_received",
                                        "action_validated@a", "action_executing@a",
                                        "action_validated@b", "action_executing@b", "action_succeeded@b",
                                        "state_changed@b",
                                        "action_validated@c", "action_executing@c",
                                        "action_validated@d", "action_executing@d", "action_succeeded@d",
                                        // a began before b wrote x, so its changes show that write
                                        "action_succeeded@a", "state_changed@a", "action_succeeded@c"}));
  std::vector<std::string> spans;
  for (const auto& s : rt.event_log->without_lock().spans()) spans.push_back(s.name);
  // Spans are listed in the order they were begun, so this shows the level order even though a and
  // c ended last.
  EXPECT_EQ(spans, (std::vector<std::string>{"proposal.execute", "action.tool_call", "action.state_write",
                                             "action.tool_call", "action.state_read"}));
}

// A tool that answers without waiting ends before the next action of its level starts, its
// events in line with the others'.
TEST_F(ExecutorTest, AToolThatAnswersAtOnceLogsItsEndBeforeTheNextAction) {
  // The tool has no delay here, so it is done before b begins. Since b has not yet written x by
  // then, a gets no state_changed event, unlike a tool call that waits across such a write.
  auto r = execute(R"({"id":"p","actions":[
    {"id":"a","type":"tool_call","tool":"t","failure_behavior":"skip"},
    {"id":"b","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"}]})");
  ASSERT_EQ(r.result.results.size(), 2u);
  EXPECT_EQ(event_kinds(rt, true), (std::vector<std::string>{
                                        "proposal_received",
                                        "action_validated@a", "action_executing@a", "action_succeeded@a",
                                        "action_validated@b", "action_executing@b", "action_succeeded@b",
                                        "state_changed@b"}));
}

// A level run together whose checks find the tool registry held elsewhere waits for it without
// running any action; once it is let go, every action runs and the results keep level order.
TEST_F(ExecutorTest, ALevelWaitsForARegistryHeldElsewhere) {
  // Both actions use skip, so they form a level that runs together; only a needs the registry, but
  // b has to hold back as well.
  auto p = proposal_of(R"({"id":"p","actions":[
    {"id":"a","type":"tool_call","tool":"t","failure_behavior":"skip"},
    {"id":"b","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"}]})");
  std::optional<ProposalRun> out;
  // The closure has a name because the coroutine reads p, out and rt through it. It must live
  // until the execution ends, which happens inside the run below.
  auto execution = [&]() -> boost::asio::awaitable<void> { out = co_await execute_proposal(rt, p); };
  run([&]() -> boost::asio::awaitable<void> {
    auto held = rt.tools->try_write();
    // An ASSERT macro would not compile here: it leaves the function with a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(held);
    async::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.start(execution());
    // Gives the execution time to start and come to its wait for the registry; without this pause
    // the checks below could pass simply because nothing had begun yet.
    co_await async::sleep_for(20ms);
    EXPECT_FALSE(out);
    EXPECT_TRUE(tool->calls.empty());
    EXPECT_EQ(rt.state->history_len(), 0u);
    // The registry must be let go before waiting for the group. The other way round, the execution
    // would wait for the registry and this coroutine for the execution, and neither could go on.
    held.reset();
    co_await group.wait();
  }());
  ASSERT_TRUE(out);
  std::vector<std::string> ids;
  for (const auto& x : out->result.results) ids.push_back(x.action_id + ":" + std::string(ir::display_name(x.status)));
  EXPECT_EQ(ids, (std::vector<std::string>{"a:Succeeded", "b:Succeeded"}));
  // One call shows that the checks made again after the wait did not dispatch the action twice.
  EXPECT_EQ(tool->calls.size(), 1u);
}

}  // namespace
}  // namespace vek::engine
