// The bodies of the verification entry points: JSON text in, JSON text (or a boolean) out, with
// the exact texts of their results and failures. The Python layer only converts arguments.
// Failures are errors of kind `value` unless said otherwise. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"
#include "vek-ir/action.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::verify {

// A proposal argument, its read error behind `prefix` ("invalid proposal JSON: ", ...).
Result<ir::ActionProposal> read_proposal_arg(std::string_view text, std::string_view prefix);

// {"conflicts","execution_levels","issues","simulated_state","valid"}; `max_actions` 30 when
// absent; no tool names means no registration check.
Result<std::string> verify_json(std::string_view proposal_json, std::optional<std::string_view> initial_state_json,
                                const std::optional<std::vector<std::string>>& tool_names,
                                std::optional<uint64_t> max_actions);

// The final state as one JSON object.
Result<std::string> simulate_json(std::string_view proposal_json, std::optional<std::string_view> initial_state_json);

// The optimised proposal as proposal JSON.
Result<std::string> optimize_json(std::string_view proposal_json);

Result<bool> equivalent_json(std::string_view p1_json, std::string_view p2_json);

// A JSON array of ScoredProposal objects, best first; the read error has no prefix.
Result<std::string> rank_proposals_json(std::string_view candidates_json,
                                        const std::optional<std::vector<std::string>>& tools,
                                        std::optional<double> cost_weight);

// The method `verify_proposal` once the runtime has been read: the state snapshot and the
// registered names, an action limit of 30; {"issues","simulated_state","valid"}.
std::string verify_against_runtime_json(const ir::ActionProposal& proposal, json::Object snapshot,
                                        const ToolNames& registered);

}  // namespace vek::verify
