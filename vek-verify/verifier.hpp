// The proposal verifier: walks a proposal's actions in dependency order over a simulated copy of
// the state and reports every problem as an "error" or a "warning". Pure computation: no locks,
// no shared state, never fails; any thread, in parallel. A large proposal's records are read, and
// its write conflicts found, on threads of the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "records/json/value.hpp"
#include "vek-ir/action.hpp"

namespace vek::verify {

using ToolNames = std::set<std::string, std::less<>>;

struct VerifyIssue {
  std::string action_id;  // "proposal" for repeated calls; the first action's for the count
  std::string severity;   // "error" or "warning"
  std::string message;
  bool operator==(const VerifyIssue&) const = default;
};

struct WriteConflict {
  std::string earlier;
  std::string later;
  std::string key;
  bool operator==(const WriteConflict&) const = default;
};

struct VerifyReport {
  std::vector<VerifyIssue> issues;
  std::vector<std::vector<std::string>> execution_levels;  // action ids
  std::vector<WriteConflict> conflicts;  // at most kConflictsListedPerKey per key
  json::Object simulated_state;
  bool valid = true;
};

inline constexpr size_t kNoActionLimit = std::numeric_limits<size_t>::max();
// The write conflicts listed for one key; pairs beyond it are counted in one warning
// ("proposal") instead, so a key written thousands of times gives a bounded answer.
inline constexpr uint64_t kConflictsListedPerKey = 100;

// `tool_names` null switches the registration check off; present (even empty) on.
// `max_actions` = kNoActionLimit switches the count check off.
VerifyReport verify_proposal(const ir::ActionProposal& proposal, json::Object initial_state,
                             const ToolNames* tool_names, size_t max_actions);

// The text that recognises repeated tool calls: tool name, ':', parameters with sorted keys.
std::string call_key(const ir::Action& action);

}  // namespace vek::verify
