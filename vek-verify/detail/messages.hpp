// Every finding text of the verifier family, built from its template in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::verify::msg {

inline std::string excessive_actions(size_t count, size_t limit) {
  return fmt::format("excessive actions: {} (limit {})", count, limit);
}
inline std::string duplicate_call(std::string_view tool, uint32_t count) {
  return fmt::format("duplicate tool call: {} ({}x)", tool, count);
}
inline std::string repeated_call(std::string_view tool, uint32_t count) {
  return fmt::format("repeated identical tool call: {} ({}x) \u2014 likely loop", tool, count);
}
inline std::string precondition_will_fail(std::string_view why) {
  return fmt::format("precondition will fail: {}", why);
}
inline std::string dependency_unavailable(std::string_view key) {
  return fmt::format("state dependency '{}' not available at this point", key);
}
inline constexpr std::string_view kNoTool = "tool_call action has no tool specified";
inline std::string tool_not_registered(std::string_view tool) { return fmt::format("tool '{}' is not registered", tool); }
// "write conflict on '{}' with action {} (no dependency declared)", joined by hand: a large
// proposal gives one per conflicting pair, and formatting measured a tenth of its verification.
inline std::string write_conflict(std::string_view key, std::string_view later) {
  constexpr std::string_view a = "write conflict on '", b = "' with action ", c = " (no dependency declared)";
  std::string out;
  out.reserve(a.size() + key.size() + b.size() + later.size() + c.size());
  out.append(a).append(key).append(b).append(later).append(c);
  return out;
}
inline std::string conflicts_not_listed(std::string_view key, uint64_t more) {
  return fmt::format("write conflicts on '{}': {} more pairs not listed", key, more);
}

// Prefixes the entry points put before a read error.
inline constexpr std::string_view kProposalPrefix = "invalid proposal JSON: ";
inline constexpr std::string_view kStatePrefix = "invalid state JSON: ";
inline constexpr std::string_view kProposal1Prefix = "invalid proposal1 JSON: ";
inline constexpr std::string_view kProposal2Prefix = "invalid proposal2 JSON: ";

}  // namespace vek::verify::msg
