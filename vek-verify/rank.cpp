// Validity, efficiencies, the combined score, and the stable ordering.
#include "vek-verify/detail/rank.hpp"

#include <algorithm>

namespace vek::verify {

namespace {

// Scores candidate proposals and returns them best first. Each one is verified from an empty
// state, its issues become a validity, its size and shape a cost efficiency, and the two are
// blended into one score before the list is sorted. The index is the position in the input, so it
// still identifies a candidate after sorting. Passing this action limit costs a proposal a
// warning, not an error.
constexpr size_t kRankActionLimit = 100;

// Keeps NaN as it is, so a weight that is not a number spoils the score as it should.
double clamp01(double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; }

// The share of the reference left over: 5 of 20 gives 0.75, and 20 or more gives 0. A zero
// reference returns 1.0 before the division.
double efficiency(uint64_t count, uint64_t reference) {
  if (reference == 0) return 1.0;
  return 1.0 - std::min(static_cast<double>(count) / static_cast<double>(reference), 1.0);
}

// b goes before a? Higher score first; equal or incomparable scores: fewer actions first.
bool goes_before(const ScoredProposal& a, const ScoredProposal& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  return a.action_count < b.action_count;
}

// Stable for any comparator: insertion for short runs, merging otherwise.
void stable_order(std::vector<ScoredProposal>& v, size_t lo, size_t hi, std::vector<ScoredProposal>& buf) {
  // The range is half open, and an empty one ends here without touching an element. 21 elements
  // are split into 10 and 11.
  if (hi - lo <= 20) {
    for (size_t i = lo + 1; i < hi; ++i) {
      ScoredProposal x = std::move(v[i]);
      size_t j = i;
      // Only a strict win moves x forward, so ties keep their input order.
      while (j > lo && goes_before(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
    return;
  }
  size_t mid = lo + (hi - lo) / 2;
  stable_order(v, lo, mid, buf);
  stable_order(v, mid, hi, buf);
  // Both halves used the same buffer while being sorted, so it is cleared only now. The merge
  // takes the right element only when it strictly wins, which keeps ties in order.
  buf.clear();
  size_t i = lo, j = mid;
  while (i < mid && j < hi) buf.push_back(goes_before(v[j], v[i]) ? std::move(v[j++]) : std::move(v[i++]));
  while (i < mid) buf.push_back(std::move(v[i++]));
  while (j < hi) buf.push_back(std::move(v[j++]));
  std::move(buf.begin(), buf.end(), v.begin() + static_cast<ptrdiff_t>(lo));
}

}  // namespace

// Four bytes of JSON text count as one token, rounded down: 400 bytes give 100.
uint64_t proposal_token_estimate(const ir::ActionProposal& p) { return ir::to_json(p).size() / 4; }

ScoredProposal score_proposal(const RankConfig& config, uint64_t index, const ir::ActionProposal& p,
                              const ToolNames* tool_names) {
  // Starting from an empty state, a dependency on a key that nothing in the proposal writes is an
  // error.
  VerifyReport report = verify_proposal(p, {}, tool_names, kRankActionLimit);
  ScoredProposal s;
  s.index = index;
  for (const auto& issue : report.issues) {
    if (issue.severity == "error") ++s.error_count;
    if (issue.severity == "warning") ++s.warning_count;
  }
  s.action_count = p.actions.size();
  for (const auto& a : p.actions)
    if (a.type == ir::ActionType::tool_call) ++s.tool_call_count;
  s.parallelism_levels = report.execution_levels.size();
  s.state_keys_written = report.simulated_state.size();
  s.valid = report.valid;
  const double conflicts = static_cast<double>(report.conflicts.size());
  s.has_write_conflicts = !report.conflicts.empty();
  s.token_estimate = proposal_token_estimate(p);

  // A listed conflict costs twice, as a warning and through the penalty. Three warnings and one
  // conflict at a penalty of 0.15 give about 0.55; without errors the value never falls below 0.1.
  s.validity = s.error_count > 0
                   ? 0.0
                   : std::max(0.1, 1.0 - 0.1 * static_cast<double>(s.warning_count) - config.conflict_penalty * conflicts);
  double action_eff = efficiency(s.action_count, config.reference_actions);
  double tool_eff = efficiency(s.tool_call_count, config.reference_tool_calls);
  // Four actions in one level give 0.75, in four levels 0.
  double parallelism = 0.0;
  if (s.action_count >= 2 && s.parallelism_levels >= 1)
    parallelism = 1.0 - std::min(static_cast<double>(s.parallelism_levels) / static_cast<double>(s.action_count), 1.0);
  double token_eff = efficiency(s.token_estimate, config.reference_tokens);
  double w = clamp01(config.token_weight);
  // The weights add up to 1: a token weight of 0.25 leaves 0.15 for parallelism and 0.3 each for
  // actions and tool calls.
  s.cost_efficiency = clamp01(token_eff * w + (parallelism * ((1 - w) * 0.2) +
                                               (action_eff * ((1 - w) * 0.4) + tool_eff * ((1 - w) * 0.4))));
  const double history = 1.0;
  s.historical_confidence = history;
  double a = clamp01(config.cost_weight), h = clamp01(config.history_weight);
  // With a cost weight of 0.2, efficiency 0.79875 and validity 1 give 0.95975. Any error gives
  // 0.0, even if a weight is NaN.
  s.score = s.error_count > 0 ? 0.0 : (s.cost_efficiency * a + s.validity * (1 - a)) * ((1 - h) + history * h);
  s.quality_per_token = s.token_estimate == 0 ? s.score : s.score / static_cast<double>(s.token_estimate);
  return s;
}

std::vector<ScoredProposal> rank_candidates(const std::vector<ir::ActionProposal>& candidates,
                                            const RankConfig& config, const ToolNames* tool_names) {
  std::vector<ScoredProposal> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) out.push_back(score_proposal(config, i, candidates[i], tool_names));
  std::vector<ScoredProposal> buf;
  buf.reserve(out.size());
  stable_order(out, 0, out.size(), buf);
  return out;
}

}  // namespace vek::verify
