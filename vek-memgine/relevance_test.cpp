// Fact relevance: keyword overlap, the larger of overlap and PageRank, path patterns, outcomes.
#include "vek-memgine/detail/relevance.hpp"

#include <gtest/gtest.h>

namespace vek::memgine {
namespace {

TEST(KeywordOverlap, FractionOfDistinctQueryWordsMatched) {
  EXPECT_EQ(keyword_overlap("", "k", "anything"), 0.0f);
  EXPECT_EQ(keyword_overlap(" ?! ", "k", "anything"), 0.0f);
  EXPECT_EQ(keyword_overlap("api api docs", "service", "the API is up"), 0.5f);
  EXPECT_EQ(keyword_overlap("art", "k", "start it"), 1.0f);             // inside a longer word
  EXPECT_EQ(keyword_overlap("Loading", "k", "it loaded"), 1.0f);        // by stem
  EXPECT_EQ(keyword_overlap("failure", "k", "an exception"), 1.0f);     // related term
  EXPECT_EQ(keyword_overlap("deploy banana", "Deploy", "x"), 0.5f);     // the key counts, lower-cased
}

struct Scored : ::testing::Test {
  uint32_t add(std::string body, std::vector<std::string> patterns = {}, uint64_t count = 0, uint64_t ok = 0,
               uint64_t failed = 0) {
    MemoryNode n;
    n.key = "k";
    n.body = std::move(body);
    n.path_patterns = std::move(patterns);
    n.outcome_count = count;
    n.outcome_successes = ok;
    n.outcome_failures = failed;
    return g.add_node(std::move(n));
  }
  std::vector<float> score(std::string_view query, const Seeds& seeds = {}) {
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < g.slot_count(); ++i) all.push_back(i);
    return score_fact_candidates(g, query, seeds, all);
  }
  MemoryGraph g;
};

TEST_F(Scored, TheLargerOfPageRankAndOverlapCounts) {
  add("nothing alike");
  add("deploy it");
  Seeds seeds{{0, 1}, {1.0f, 1.0f}};  // two isolated seeds: PageRank 0.25 each
  EXPECT_EQ(score("deploy", seeds), (std::vector<float>{0.25f, 1.0f}));
  EXPECT_EQ(score("?"), (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(Scored, PathPatternsAddToTheScore) {
  add("x", {"src/**"});
  add("x", {"*.rs"});
  add("x", {"engine.rs"});
  add("x", {"**/*.rs"});
  add("x");
  std::vector<float> s = score("fix src/engine.rs");
  EXPECT_EQ(s, (std::vector<float>{0.3f * 1.0f, 0.3f * 0.8f, 0.3f * 0.6f, 0.0f, 0.0f}));
  EXPECT_EQ(score("fix it")[0], 0.0f);  // no path word in the query
}

TEST_F(Scored, OutcomesGiveABonusAndPenaliseFrequentFailures) {
  add("deploy", {}, 10, 2, 4);  // +0.05 x 0.2, then the failure ratio 0.4 costs 30%
  add("deploy", {}, 10, 7, 3);  // a failure ratio of exactly 0.3: no penalty
  add("deploy");
  std::vector<float> s = score("deploy");
  EXPECT_EQ(s[0], (1.0f + 0.05f * 0.2f) * 0.7f);
  EXPECT_EQ(s[1], 1.0f + 0.05f * 0.7f);
  EXPECT_EQ(s[2], 1.0f);
}

}  // namespace
}  // namespace vek::memgine
