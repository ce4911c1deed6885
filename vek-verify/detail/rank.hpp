// Scoring candidate proposals and ordering them best first. Pure computation; never fails.
#pragma once

#include <cstdint>
#include <vector>

#include "records/json/codec.hpp"
#include "vek-ir/action.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::verify {

// Declares the settings, the result record and the functions for ranking proposals. A RankConfig
// and an optional tool name set go into rank_candidates, which returns one ScoredProposal per
// candidate in ranked order; score_proposal does the work for a single one. The Record
// specialisation then tells the JSON layer which key belongs to which member, and
// rank_proposals_json writes the results through it.
struct RankConfig {
  // rank_proposals_json overrides this one from its argument and leaves the other settings at
  // their defaults.
  double cost_weight = 0.2;
  uint64_t reference_actions = 20;
  uint64_t reference_tool_calls = 10;
  double conflict_penalty = 0.15;
  double history_weight = 0.3;
  uint64_t reference_tokens = 4000;
  double token_weight = 0.25;
};

// Sorting moves these records away from their input positions, so index is what leads a caller
// back to the candidate.
struct ScoredProposal {
  uint64_t index = 0;
  double score = 0;
  double validity = 0;
  double cost_efficiency = 0;
  uint64_t error_count = 0;
  uint64_t warning_count = 0;
  uint64_t action_count = 0;
  uint64_t tool_call_count = 0;
  uint64_t parallelism_levels = 0;
  bool valid = false;
  uint64_t state_keys_written = 0;
  bool has_write_conflicts = false;
  double historical_confidence = 1.0;
  uint64_t token_estimate = 0;
  double quality_per_token = 0;
};

// Bytes of the proposal's compact JSON text divided by four.
uint64_t proposal_token_estimate(const ir::ActionProposal& p);

// tool_names may be null: the JSON entry point passes null when no list was given, and a pointer
// to an empty set when the list was empty.
ScoredProposal score_proposal(const RankConfig& config, uint64_t index, const ir::ActionProposal& p,
                              const ToolNames* tool_names);

// Every candidate scored in input order, then sorted stably: higher score first; equal or
// incomparable scores put fewer actions first.
std::vector<ScoredProposal> rank_candidates(const std::vector<ir::ActionProposal>& candidates,
                                            const RankConfig& config, const ToolNames* tool_names);

}  // namespace vek::verify

namespace vek::json {

template <>
struct Record<verify::ScoredProposal> {
  using T = verify::ScoredProposal;
  // The keys are spelled out as strings, so renaming a member leaves the JSON unchanged if its old
  // key is kept. A new member needs an entry here to be part of the record.
  static constexpr std::string_view name = "ScoredProposal";
  static auto fields() {
    return std::tuple{field("index", &T::index),
                      field("score", &T::score),
                      field("validity", &T::validity),
                      field("cost_efficiency", &T::cost_efficiency),
                      field("error_count", &T::error_count),
                      field("warning_count", &T::warning_count),
                      field("action_count", &T::action_count),
                      field("tool_call_count", &T::tool_call_count),
                      field("parallelism_levels", &T::parallelism_levels),
                      field("valid", &T::valid),
                      field("state_keys_written", &T::state_keys_written),
                      field("has_write_conflicts", &T::has_write_conflicts),
                      field("historical_confidence", &T::historical_confidence),
                      field("token_estimate", &T::token_estimate),
                      field("quality_per_token", &T::quality_per_token)};
  }
};

}  // namespace vek::json
