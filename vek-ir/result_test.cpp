// The JSON text of execution results.
#include <gtest/gtest.h>

#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::ir {
namespace {

// Fixes the exact JSON text of execution results, the two spellings of each status, and the
// conversion to trace events. Results are built by hand with fixed timestamps, so whole strings
// can be compared. The timestamp helper dereferences the parse result directly and therefore needs
// valid RFC 3339 text.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

TEST(ExecutionResult, WrittenForm) {
  // With no results the array is still written as [], and zero costs are written rather than left
  // out.
  ProposalResult empty{"p0", {}, {0, 0, 0, 0.0, 0}};
  EXPECT_EQ(serialize_execution_result(empty),
            R"({"proposal_id":"p0","results":[],"cost":{"tool_calls":0,"actions_executed":0,"actions_skipped":0,"total_duration_ms":0.0,"retries":0}})");

  ActionResult plain{"a", ActionStatus::succeeded, std::nullopt, std::nullopt, {}, std::nullopt,
                     at("2026-01-31T09:05:07.250Z")};
  // The output is present but holds null, so it must appear as "output":null, whereas the absent
  // output of the result before it leaves no member. The whole-second timestamp is likewise
  // written without a fraction.
  ActionResult full{"b", ActionStatus::failed, json::Value(), "boom", {{"k", json::Value(1)}}, 12.0,
                    at("2026-01-31T09:05:07Z")};
  ProposalResult r{"p", {plain, full}, {1, 2, 0, 1.5, 3}};
  EXPECT_EQ(serialize_execution_result(r),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"a","status":"succeeded","state_changes":{},"timestamp":"2026-01-31T09:05:07.250Z"},)"
            R"({"action_id":"b","status":"failed","output":null,"error":"boom","state_changes":{"k":1},"duration_ms":12.0,"timestamp":"2026-01-31T09:05:07Z"}],)"
            R"("cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":0,"total_duration_ms":1.5,"retries":3}})");

  // JSON has no NaN, so the writer puts null in its place.
  ProposalResult nan{"p", {}, {0, 0, 0, std::nan(""), 0}};
  EXPECT_NE(serialize_execution_result(nan).find("\"total_duration_ms\":null"), std::string::npos);
}

TEST(ExecutionResult, StatusNames) {
  const char* json_names[] = {"proposed", "validated", "rejected", "executing", "succeeded", "failed", "skipped"};
  const char* display[] = {"Proposed", "Validated", "Rejected", "Executing", "Succeeded", "Failed", "Skipped"};
  // Casting 0 to 6 walks the enumerators in declaration order, which ties both name tables to that
  // order.
  for (int i = 0; i < 7; ++i) {
    ActionResult a;
    a.action_id = "x";
    a.status = static_cast<ActionStatus>(i);
    std::string text = json::to_text(a);
    EXPECT_NE(text.find(fmt::format("\"status\":\"{}\"", json_names[i])), std::string::npos) << text;
    EXPECT_EQ(display_name(a.status), display[i]);
  }
}

TEST(ExecutionResult, TraceEvents) {
  ActionProposal p;
  // Two actions share the id "a" but name different tools, so the lookup has to choose; the third
  // names no tool.
  Action first, second, other;
  first.id = "a";
  first.tool = "fetch";
  second.id = "a";
  second.tool = "other";
  other.id = "b";
  p.actions = {first, second, other};
  auto result = [](std::string id, ActionStatus s) {
    ActionResult r;
    r.action_id = std::move(id);
    r.status = s;
    return r;
  };
  ActionResult failed = result("a", ActionStatus::failed);
  failed.error = "E";
  failed.duration_ms = 3.5;
  ActionResult ok = result("a", ActionStatus::succeeded);
  // A null output together with an error on a succeeded result shows that data follows what is
  // present, not the status.
  ok.output = json::Value();
  ok.error = "warn";
  // The order matters, since the checks below go by index. "zz" belongs to no action, and the last
  // three statuses have no event kind of their own.
  std::vector<ActionResult> results{failed,
                                    ok,
                                    result("b", ActionStatus::rejected),
                                    result("zz", ActionStatus::skipped),
                                    result("b", ActionStatus::executing),
                                    result("b", ActionStatus::proposed),
                                    result("b", ActionStatus::validated)};
  auto events = results_to_trace_events(results, p);
  // An assertion rather than an expectation, because the indexing that follows needs all seven
  // events.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].kind, "action_failed");
  EXPECT_EQ(events[0].reward, 0.0);
  EXPECT_EQ(events[0].tool, "fetch");
  EXPECT_EQ(events[0].data, json::Value::object({{"error", "E"}}));
  EXPECT_EQ(events[0].duration_ms, 3.5);
  // The conversion leaves the state snapshots of an event unset.
  EXPECT_FALSE(events[0].state_before || events[0].state_after);
  EXPECT_EQ(events[1].kind, "action_succeeded");
  EXPECT_EQ(events[1].reward, 1.0);
  EXPECT_EQ(events[1].tool, "fetch");  // the first action with that id
  // Comparing text rather than values also fixes the member order and shows the null output
  // explicitly.
  EXPECT_EQ(json::to_text(events[1].data), R"({"error":"warn","output":null})");
  EXPECT_EQ(events[2].kind, "action_rejected");
  EXPECT_EQ(events[2].reward, 0.0);
  EXPECT_FALSE(events[2].tool);  // the action names no tool
  EXPECT_EQ(events[2].data, json::Value::object());
  EXPECT_EQ(events[3].kind, "action_skipped");
  // A skipped action has no reward at all, which differs from the 0.0 checked for the rejected
  // one.
  EXPECT_FALSE(events[3].reward);
  EXPECT_FALSE(events[3].tool);
  EXPECT_EQ(events[3].action_id, "zz");
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(events[i].kind, "unknown");
    EXPECT_FALSE(events[i].reward);
  }
}

}  // namespace
}  // namespace vek::ir
