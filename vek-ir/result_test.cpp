// The JSON text of execution results.
#include <gtest/gtest.h>

#include "vek-ir/result.hpp"

namespace vek::ir {
namespace {

Timestamp at(const char* text) { return *parse_rfc3339(text); }

TEST(ExecutionResult, WrittenForm) {
  ProposalResult empty{"p0", {}, {0, 0, 0, 0.0, 0}};
  EXPECT_EQ(serialize_execution_result(empty),
            R"({"proposal_id":"p0","results":[],"cost":{"tool_calls":0,"actions_executed":0,"actions_skipped":0,"total_duration_ms":0.0,"retries":0}})");

  ActionResult plain{"a", ActionStatus::succeeded, std::nullopt, std::nullopt, {}, std::nullopt,
                     at("2026-01-31T09:05:07.250Z")};
  ActionResult full{"b", ActionStatus::failed, json::Value(), "boom", {{"k", json::Value(1)}}, 12.0,
                    at("2026-01-31T09:05:07Z")};
  ProposalResult r{"p", {plain, full}, {1, 2, 0, 1.5, 3}};
  EXPECT_EQ(serialize_execution_result(r),
            R"({"proposal_id":"p","results":[)"
            R"({"action_id":"a","status":"succeeded","state_changes":{},"timestamp":"2026-01-31T09:05:07.250Z"},)"
            R"({"action_id":"b","status":"failed","output":null,"error":"boom","state_changes":{"k":1},"duration_ms":12.0,"timestamp":"2026-01-31T09:05:07Z"}],)"
            R"("cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":0,"total_duration_ms":1.5,"retries":3}})");

  ProposalResult nan{"p", {}, {0, 0, 0, std::nan(""), 0}};
  EXPECT_NE(serialize_execution_result(nan).find("\"total_duration_ms\":null"), std::string::npos);
}

TEST(ExecutionResult, StatusNames) {
  const char* json_names[] = {"proposed", "validated", "rejected", "executing", "succeeded", "failed", "skipped"};
  const char* display[] = {"Proposed", "Validated", "Rejected", "Executing", "Succeeded", "Failed", "Skipped"};
  for (int i = 0; i < 7; ++i) {
    ActionResult a;
    a.action_id = "x";
    a.status = static_cast<ActionStatus>(i);
    std::string text = json::to_text(a);
    EXPECT_NE(text.find(fmt::format("\"status\":\"{}\"", json_names[i])), std::string::npos) << text;
    EXPECT_EQ(display_name(a.status), display[i]);
  }
}

}  // namespace
}  // namespace vek::ir
