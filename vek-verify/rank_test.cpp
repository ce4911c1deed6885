// Scores, validity floor and penalties, clamped weights, and the ranking order.
#include <gtest/gtest.h>

#include <cmath>

#include "vek-verify/detail/rank.hpp"
#include "vek-verify/testing/proposals.hpp"

namespace vek::verify {
namespace {

using namespace testing;
using json::Value;

// A proposal whose compact text is exactly `bytes` long (pads the source).
ir::ActionProposal sized(std::vector<ir::Action> actions, size_t bytes) {
  auto p = proposal(std::move(actions));
  p.timestamp = *parse_rfc3339("2024-01-01T00:00:00Z");
  size_t base = ir::to_json(p).size();
  EXPECT_LE(base, bytes);
  p.source = std::string(bytes - base + p.source.size(), 's');
  EXPECT_EQ(ir::to_json(p).size(), bytes);
  return p;
}

TEST(Rank, WorkedExample) {
  RankConfig config;
  auto p = sized({tool_call("a", "t")}, 400);
  ScoredProposal s = score_proposal(config, 0, p, nullptr);
  EXPECT_EQ(s.token_estimate, 100u);
  EXPECT_EQ(s.validity, 1.0);
  EXPECT_NEAR(s.cost_efficiency, 0.79875, 1e-12);
  EXPECT_NEAR(s.score, 0.95975, 1e-12);
  EXPECT_NEAR(s.quality_per_token, 0.0095975, 1e-14);
  EXPECT_EQ(s.action_count, 1u);
  EXPECT_EQ(s.tool_call_count, 1u);
  EXPECT_EQ(s.parallelism_levels, 1u);
  EXPECT_EQ(s.historical_confidence, 1.0);
  EXPECT_TRUE(s.valid);
  EXPECT_FALSE(s.has_write_conflicts);
}

TEST(Rank, ValidityAndParallelism) {
  RankConfig config;
  // A duplicate pair, the action count over 100 and one write conflict (a warning too): three
  // warnings and one conflict.
  std::vector<ir::Action> actions{tool_call("t1", "x"), tool_call("t2", "x"), write("w1", "k"), write("w2", "k")};
  for (int i = 0; i < 97; ++i) actions.push_back(read("r" + std::to_string(i), {}));
  ScoredProposal s = score_proposal(config, 0, proposal(actions), nullptr);
  EXPECT_EQ(s.warning_count, 3u);
  EXPECT_TRUE(s.has_write_conflicts);
  EXPECT_EQ(s.validity, 0.5499999999999999);

  std::vector<ir::Action> many;
  for (int i = 0; i < 10; ++i) {
    many.push_back(tool_call("a" + std::to_string(i), "t" + std::to_string(i)));
    many.push_back(tool_call("b" + std::to_string(i), "t" + std::to_string(i)));
  }
  EXPECT_EQ(score_proposal(config, 0, proposal(many), nullptr).validity, 0.1);

  auto four = proposal({read("1", {}), read("2", {}), read("3", {}), read("4", {})});
  ScoredProposal f = score_proposal(config, 0, four, nullptr);
  EXPECT_EQ(f.parallelism_levels, 1u);
  // parallelism 0.75 enters the cost efficiency with weight (1 - 0.25) * 0.2
  double expected = (1 - std::min(f.token_estimate / 4000.0, 1.0)) * 0.25 +
                    (0.75 * (0.75 * 0.2) + ((1 - 4 / 20.0) * (0.75 * 0.4) + 1.0 * (0.75 * 0.4)));
  EXPECT_DOUBLE_EQ(f.cost_efficiency, expected);
  EXPECT_EQ(f.state_keys_written, 0u);
}

TEST(Rank, ErrorsScoreZero) {
  RankConfig config;
  ir::Action bad = read("r", {"missing"});
  ScoredProposal s = score_proposal(config, 3, proposal({bad}), nullptr);
  EXPECT_EQ(s.error_count, 1u);
  EXPECT_EQ(s.score, 0.0);
  EXPECT_EQ(s.validity, 0.0);
  EXPECT_EQ(s.index, 3u);
  EXPECT_FALSE(s.valid);

  ToolNames none;
  EXPECT_EQ(score_proposal(config, 0, proposal({tool_call("a", "t")}), &none).score, 0.0);
}

TEST(Rank, WeightsAreClamped) {
  auto p = proposal({tool_call("a", "t"), write("w", "k")});
  RankConfig high, low;
  high.cost_weight = 2.0;
  low.cost_weight = -1.0;
  ScoredProposal h = score_proposal(high, 0, p, nullptr), l = score_proposal(low, 0, p, nullptr);
  EXPECT_DOUBLE_EQ(h.score, h.cost_efficiency);
  EXPECT_DOUBLE_EQ(l.score, l.validity);
  EXPECT_EQ(h.state_keys_written, 1u);
}

std::vector<uint64_t> order(const std::vector<ScoredProposal>& v) {
  std::vector<uint64_t> out;
  for (const auto& s : v) out.push_back(s.index);
  return out;
}

TEST(Rank, Ordering) {
  RankConfig config;
  EXPECT_TRUE(rank_candidates({}, config, nullptr).empty());
  auto small = proposal({read("a", {})});
  auto big = proposal({read("a", {}), read("b", {}), read("c", {})});
  auto bad1 = proposal({read("a", {"x"}), read("b", {})});
  auto bad2 = proposal({read("a", {"x"})});
  auto ranked = rank_candidates({bad1, big, bad2, small, small}, config, nullptr);
  ASSERT_EQ(ranked.size(), 5u);
  // The score decides first; among the zero scores fewer actions go first.
  EXPECT_GT(ranked[0].score, 0.0);
  EXPECT_EQ(order(ranked).back(), 0u);
  EXPECT_EQ(ranked[3].index, 2u);

  // Equal scores: fewer actions first; equal counts keep the input order.
  RankConfig validity_only;
  validity_only.cost_weight = 0;
  auto eq = rank_candidates({big, small, small, big}, validity_only, nullptr);
  EXPECT_EQ(order(eq), (std::vector<uint64_t>{1, 2, 0, 3}));

  // A cost weight that is not a number: every score is NaN, order by action count alone.
  RankConfig nan;
  nan.cost_weight = std::nan("");
  auto n = rank_candidates({big, small, bad1, small}, nan, nullptr);
  EXPECT_TRUE(std::isnan(n[0].score));
  EXPECT_EQ(order(n), (std::vector<uint64_t>{1, 3, 2, 0}));
  EXPECT_NE(json::to_text(n[0]).find("\"score\":null"), std::string::npos);
}

// More than 20 candidates go through the merging path; it must agree with the short path.
TEST(Rank, LongListsStayStable) {
  RankConfig validity_only;
  validity_only.cost_weight = 0;
  std::vector<ir::ActionProposal> candidates;
  for (int i = 0; i < 57; ++i) {
    std::vector<ir::Action> actions;
    for (int j = 0; j <= (i * 7) % 4; ++j) actions.push_back(read("r" + std::to_string(j), {}));
    candidates.push_back(proposal(actions));
  }
  auto ranked = rank_candidates(candidates, validity_only, nullptr);
  for (size_t i = 1; i < ranked.size(); ++i) {
    ASSERT_LE(ranked[i - 1].action_count, ranked[i].action_count);
    if (ranked[i - 1].action_count == ranked[i].action_count) ASSERT_LT(ranked[i - 1].index, ranked[i].index);
  }
}

}  // namespace
}  // namespace vek::verify
