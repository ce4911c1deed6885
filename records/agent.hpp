// What one agent is given (`AgentSpec`) and what one agent run answers (`AgentOutput`, with its
// outcome and token counts), in the JSON forms the agent runner and the multi-agent patterns
// exchange. Plain values: copies are deep, and any thread may read or write them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"
#include "vek-base/time.hpp"

namespace vek::records {

enum class OutcomeStatus { success, partial_success, give_up, timeout, failure, done };

// The source of a piece of evidence.
enum class OutcomeEvaluator { self_assessment, tool_result, state_change, external_verification, stop_reason, evaluator };

struct Evidence {
  OutcomeEvaluator kind = OutcomeEvaluator::self_assessment;
  std::string description;
  std::optional<json::Value> data;  // a null `data` reads as absent
};

struct OutcomeMetrics {
  uint32_t turns = 0;
  uint32_t tool_calls = 0;
  double duration_ms = 0;
  uint32_t retries = 0;
  uint32_t actions_succeeded = 0;
  uint32_t actions_failed = 0;
};

struct AgentOutcome {
  OutcomeStatus status = OutcomeStatus::success;
  std::string summary;
  std::vector<Evidence> evidence;
  OutcomeMetrics metrics;
  Timestamp timestamp{};
};

struct TokenAccounting {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0;
};

struct AgentSpec {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools;
  uint32_t max_turns = 0;
  std::map<std::string, json::Value> metadata;  // carried to the agent runner untouched
  bool cache_control = false;
};

struct AgentOutput {
  std::string name;
  std::string answer;
  uint32_t turns = 0;
  uint32_t tool_calls = 0;
  double duration_ms = 0;
  std::optional<std::string> error;
  std::optional<AgentOutcome> outcome;
  std::optional<TokenAccounting> tokens;
};

// Reads a caller's list of agent specifications; `argument` names it in the error
// ("agents", "stages", "workers" give "invalid agents JSON: {}" and so on).
Result<std::vector<AgentSpec>> read_agent_specs(std::string_view argument, std::string_view text);
// Reads one agent spec ("synthesizer", "supervisor", "mapper", "reducer").
Result<AgentSpec> read_agent_spec(std::string_view argument, std::string_view text);
// Reads the agent runner's answer; fails with "invalid AgentOutput JSON: {}".
Result<AgentOutput> read_agent_output(std::string_view text);

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::OutcomeStatus> {
  static constexpr std::array<std::string_view, 6> names{"success", "partial_success", "give_up",
                                                         "timeout", "failure",         "done"};
};

template <>
struct Enum<records::OutcomeEvaluator> {
  static constexpr std::array<std::string_view, 6> names{"self_assessment",       "tool_result", "state_change",
                                                         "external_verification", "stop_reason", "evaluator"};
};

template <>
struct Record<records::Evidence> {
  using T = records::Evidence;
  static constexpr std::string_view name = "Evidence";
  static auto fields() {
    return std::tuple{field("kind", &T::kind), field("description", &T::description), field("data", &T::data)};
  }
};

template <>
struct Record<records::OutcomeMetrics> {
  using T = records::OutcomeMetrics;
  static constexpr std::string_view name = "OutcomeMetrics";
  static auto fields() {
    return std::tuple{field("turns", &T::turns),       field("tool_calls", &T::tool_calls),
                      field("duration_ms", &T::duration_ms), field("retries", &T::retries),
                      field("actions_succeeded", &T::actions_succeeded), field("actions_failed", &T::actions_failed)};
  }
};

template <>
struct Record<records::AgentOutcome> {
  using T = records::AgentOutcome;
  static constexpr std::string_view name = "AgentOutcome";
  static auto fields() {
    return std::tuple{field("status", &T::status), field("summary", &T::summary), field("evidence", &T::evidence),
                      field("metrics", &T::metrics), field("timestamp", &T::timestamp)};
  }
};

template <>
struct Record<records::TokenAccounting> {
  using T = records::TokenAccounting;
  static constexpr std::string_view name = "TokenAccounting";
  static auto fields() {
    return std::tuple{field("input_tokens", &T::input_tokens).defaulted(),
                      field("output_tokens", &T::output_tokens).defaulted(),
                      field("cost_usd", &T::cost_usd).defaulted()};
  }
};

template <>
struct Record<records::AgentSpec> {
  using T = records::AgentSpec;
  static constexpr std::string_view name = "AgentSpec";
  static auto fields() {
    return std::tuple{field("name", &T::name),           field("system_prompt", &T::system_prompt),
                      field("tools", &T::tools),         field("max_turns", &T::max_turns),
                      field("metadata", &T::metadata),   field("cache_control", &T::cache_control).defaulted()};
  }
};

template <>
struct Record<records::AgentOutput> {
  using T = records::AgentOutput;
  static constexpr std::string_view name = "AgentOutput";
  static auto fields() {
    return std::tuple{field("name", &T::name),
                      field("answer", &T::answer),
                      field("turns", &T::turns),
                      field("tool_calls", &T::tool_calls),
                      field("duration_ms", &T::duration_ms),
                      field("error", &T::error),
                      field("outcome", &T::outcome).defaulted().skip_if_empty(),
                      field("tokens", &T::tokens).defaulted().skip_if_empty()};
  }
};

}  // namespace vek::json
