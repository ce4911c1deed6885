// Every text the executor and the action dispatch produce, built from its template here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::engine::msg {

// Proposal and action steps.
inline std::string proposal_too_large(size_t actions, uint32_t max) {
  // Refusal happens only above the limit: with max 10, ten actions pass and eleven give "proposal
  // has 11 actions, max allowed is 10". Each action of the refused proposal gets this same text as
  // its own rejected result.
  return fmt::format("capability denied: proposal has {} actions, max allowed is {}", actions, max);
}
inline std::string tool_not_allowed(std::string_view tool) {
  return fmt::format("capability denied: tool '{}' not allowed", tool);
}
inline std::string state_key_not_allowed(std::string_view key) {
  return fmt::format("capability denied: state key '{}' not allowed", key);
}
inline std::string timed_out(uint64_t ms) { return fmt::format("action timed out after {}ms", ms); }
inline std::string policy_violation(std::string_view policy, std::string_view message) {
  return fmt::format("policy '{}': {}", policy, message);
}
// Marks the actions left in the level where the abort happened; levels not yet started get the
// next text instead.
inline constexpr std::string_view kSkippedAbort = "skipped due to abort";
inline constexpr std::string_view kSkippedEarlierAbort = "skipped due to earlier abort";
// Given to the action that meets a reached limit and to everything after it, in its own level and
// in later ones.
inline constexpr std::string_view kBudgetExceeded = "cost budget exceeded";
// Goes into the state_rollback event as "rolled_back_to", not into an action's result.
inline constexpr std::string_view kRolledBackTo = "pre-proposal snapshot";
inline constexpr std::string_view kCallbackError = "callback_error";

// Dispatch.
inline constexpr std::string_view kNoTool = "tool_call has no tool";
inline constexpr std::string_view kReadNeedsKey = "state_read requires 'key' parameter";
inline constexpr std::string_view kWriteNeedsKey = "state_write requires 'key' parameter";
inline constexpr std::string_view kAssertNeedsKey = "assertion requires 'key' parameter";
inline constexpr std::string_view kConsolidateNeedsMemory =
    "memory.consolidate requires memgine (attach with with_learning)";
// A tool callback declines a tool with an error that begins with this.
inline constexpr std::string_view kUnknownToolPrefix = "unknown tool";
inline std::string written(std::string_view key) {
  std::string text = "written: ";
  text += key;
  return text;
}
// Both values are inserted as given, without quotes, so the caller renders them to text first. The
// actual value comes before the expected one, and swapping them still compiles: "mode", "1", "2"
// reads "state['mode'] = 1, expected 2".
inline std::string assertion_failed(std::string_view key, std::string_view actual, std::string_view expected) {
  return fmt::format("assertion failed: state['{}'] = {}, expected {}", key, actual, expected);
}
inline std::string no_handler(std::string_view tool) { return fmt::format("no handler for tool '{}'", tool); }

}  // namespace vek::engine::msg
