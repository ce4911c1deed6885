// The result of running a proposal: one ActionResult per action and the proposal's cost
// figures, and their JSON text. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/json.hpp"
#include "records/trace.hpp"
#include "vek-base/time.hpp"

namespace vek::ir {

enum class ActionStatus : uint8_t { proposed, validated, rejected, executing, succeeded, failed, skipped };

// "Proposed", "Validated", ...: the names diagnostic events carry.
std::string_view display_name(ActionStatus s);

struct ActionResult {
  std::string action_id;
  ActionStatus status = ActionStatus::proposed;
  std::optional<json::Value> output;  // present may still hold null
  std::optional<std::string> error;
  json::Object state_changes;  // new value of every key the action wrote
  std::optional<double> duration_ms;
  Timestamp timestamp{};
  bool operator==(const ActionResult&) const = default;
};

struct ExecutionCost {
  uint32_t tool_calls = 0;
  uint32_t actions_executed = 0;
  uint32_t actions_skipped = 0;
  double total_duration_ms = 0;
  uint32_t retries = 0;
  bool operator==(const ExecutionCost&) const = default;
};

struct ProposalResult {
  std::string proposal_id;
  std::vector<ActionResult> results;
  ExecutionCost cost;
  bool operator==(const ProposalResult&) const = default;
};

// Compact JSON: "proposal_id", "results", "cost"; absent output, error and duration left out.
std::string serialize_execution_result(const ProposalResult& r);

struct ActionProposal;
// One trace event per result, in order: the kind and reward from the status, the tool of the
// first action with the result's id, data {"error", "output"} as present, the duration.
std::vector<records::TraceEvent> results_to_trace_events(const std::vector<ActionResult>& results,
                                                         const ActionProposal& proposal);

}  // namespace vek::ir

namespace vek::json {

template <>
struct Enum<ir::ActionStatus> {
  static constexpr std::array<std::string_view, 7> names{"proposed",  "validated", "rejected", "executing",
                                                          "succeeded", "failed",    "skipped"};
};

template <>
struct Record<ir::ActionResult> {
  using T = ir::ActionResult;
  static constexpr std::string_view name = "ActionResult";
  static auto fields() {
    return std::tuple{field("action_id", &T::action_id),
                      field("status", &T::status),
                      field("output", &T::output).defaulted().skip_if_empty(),
                      field("error", &T::error).defaulted().skip_if_empty(),
                      field("state_changes", &T::state_changes).defaulted(),
                      field("duration_ms", &T::duration_ms).defaulted().skip_if_empty(),
                      field("timestamp", &T::timestamp)};
  }
};

template <>
struct Record<ir::ExecutionCost> {
  using T = ir::ExecutionCost;
  static constexpr std::string_view name = "ExecutionCost";
  static auto fields() {
    return std::tuple{field("tool_calls", &T::tool_calls), field("actions_executed", &T::actions_executed),
                      field("actions_skipped", &T::actions_skipped),
                      field("total_duration_ms", &T::total_duration_ms), field("retries", &T::retries)};
  }
};

template <>
struct Record<ir::ProposalResult> {
  using T = ir::ProposalResult;
  static constexpr std::string_view name = "ProposalResult";
  static auto fields() {
    return std::tuple{field("proposal_id", &T::proposal_id), field("results", &T::results),
                      field("cost", &T::cost)};
  }
};

}  // namespace vek::json
