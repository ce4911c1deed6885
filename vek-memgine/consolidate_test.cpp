// The consolidation pass and its compaction step: the thresholds, redundant and low-value turns,
// chunk summaries from the model or without it, replies that yield nothing, promotion near the
// limit, and the report.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-memgine/compaction.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/testing/scripted_service.hpp"

namespace vek::memgine {
namespace {

Timestamp at(int seconds) { return Timestamp{} + std::chrono::seconds(seconds); }

// A body of `tokens` estimated tokens: "{words} filler filler ...".
std::string body_of(std::string_view words, size_t tokens) {
  std::string b(words);
  while (b.size() < tokens * 4) b += " filler";
  b.resize(tokens * 4);
  return b;
}

struct Compacting : ::testing::Test {
  uint32_t turn(std::string body, int seconds) {
    MemoryNode n;
    n.key = "turn";
    n.body = std::move(body);
    n.created = at(seconds);
    n.kind = NodeKind::conversation_turn;
    n.layer = MemoryLayer::conversation;
    return m.graph.add_node(std::move(n));
  }
  // `count` turns of `tokens` each, one second apart from 100 on; their indices.
  std::vector<uint32_t> turns(size_t count, size_t tokens, std::string_view words = "chat") {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(turn(body_of(words, tokens), 100 + static_cast<int>(i)));
    return out;
  }
  CompactionStats compact() { return async::block_on(m.compact_conversation_layer()); }
  std::vector<const MemoryNode*> layer(NodeKind kind) {
    std::vector<const MemoryNode*> out;
    for (const auto& [_, n] : m.layer_nodes(MemoryLayer::conversation))
      if (n->kind == kind) out.push_back(n);
    return out;
  }
  std::vector<std::string> fact_ids() {
    std::vector<std::string> out;
    for (const auto& [_, n] : m.knowledge_facts()) out.push_back(*n->id);
    return out;
  }
  void attach() { m = Memgine().with_inference(service); }

  std::shared_ptr<testing::ScriptedService> service = std::make_shared<testing::ScriptedService>();
  Memgine m;
};

TEST_F(Compacting, BelowTheSoftThresholdNothingHappens) {
  turns(9, 186);  // 1674 tokens: the threshold is 1680
  CompactionStats s = compact();
  EXPECT_EQ(s.tokens_before, 1674u);
  EXPECT_EQ(s.tokens_after, 1674u);
  EXPECT_EQ(s, (CompactionStats{0, 0, 0, 0, 0, 1674, 1674}));
  EXPECT_EQ(m.graph.node_count(), 9u);
}

TEST_F(Compacting, OldTurnsOfLittleValueBecomeOneSummary) {
  std::vector<uint32_t> t = turns(10, 170);  // 1700 tokens
  m.graph.set_body(t[1], "We decided to ship on Monday. " + body_of("", 150));
  CompactionStats s = compact();
  EXPECT_EQ(s.turns_summarized, 4u);
  EXPECT_EQ(s.summaries_created, 1u);
  EXPECT_EQ(s.facts_extracted, 1u);
  EXPECT_EQ(layer(NodeKind::conversation_turn).size(), 6u);  // the six newest stay
  for (size_t i = 4; i < 10; ++i) EXPECT_TRUE(m.graph.is_live(t[i]));
  auto summaries = layer(NodeKind::conversation_summary);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_NE(summaries[0]->body.find("[...2 turns summarized: We decided to ship on Monday....]"), std::string::npos);
  EXPECT_EQ(summaries[0]->created, at(100));
  EXPECT_EQ(summaries[0]->authority, "derived");
  EXPECT_EQ(fact_ids(), (std::vector<std::string>{"compacted:conv:100:0"}));
  EXPECT_EQ(m.knowledge_facts()[0].second->key, "conversation_extract");
  EXPECT_EQ(s.tokens_after, 6 * 170 + estimate_tokens(*summaries[0]));
  // The chain runs through the summary (created first) and the kept turns.
  EXPECT_EQ(m.graph.last_conversation_node(), t[9]);
}

TEST_F(Compacting, WithAtMostSixTurnsNoTurnGoes) {
  turns(6, 300);
  CompactionStats s = compact();
  EXPECT_EQ(s.turns_summarized + s.redundant_dropped, 0u);
  EXPECT_EQ(layer(NodeKind::conversation_turn).size(), 6u);
}

TEST_F(Compacting, TheLowerHalfGoesWhenNothingScoresLow) {
  attach();
  service->embedding = [](const std::string& text) {
    return text.find("postgres") != std::string::npos ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
  };
  FactInput f;
  f.fact_id = f.key = "db";
  f.body = "postgres";
  m.ingest_fact(f);
  // Old turns worth keeping (0.5 and 0.65), one of them a repeat; still too full without it.
  uint32_t repeat = turn(body_of("postgres again", 140), 99);
  std::vector<uint32_t> t;
  for (int i = 0; i < 7; ++i) t.push_back(turn(body_of(i % 2 ? "we must plan 1" : "we must plan the budget 1", 140), 100 + i));
  for (int i = 0; i < 6; ++i) turn(body_of("chat", 140), 200 + i);
  service->replies = {std::string(R"({"summary": "s", "key_facts": []})")};
  CompactionStats s = compact();
  // The repeat's slot now holds the new summary.
  EXPECT_EQ(m.graph.node(repeat)->kind, NodeKind::conversation_summary);
  EXPECT_EQ(s.redundant_dropped, 1u);
  EXPECT_EQ(s.turns_summarized, 3u);
  for (int i : {1, 3, 5}) EXPECT_FALSE(m.graph.is_live(t[i])) << i;
  for (int i : {0, 2, 4, 6}) EXPECT_TRUE(m.graph.is_live(t[i])) << i;
}

TEST_F(Compacting, RepeatsOfKnownFactsAreDropped) {
  attach();
  service->embedding = [](const std::string& text) {
    return text.find("postgres") != std::string::npos ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
  };
  FactInput f;
  f.fact_id = "db";
  f.key = "db";
  f.body = "we use postgres";
  m.ingest_fact(f);
  std::vector<uint32_t> t = turns(10, 170, "we decided on 5 budgets, must plan");  // important: never low value
  m.graph.set_body(t[0], body_of("postgres it is", 170));
  service->replies = {std::string(R"({"summary":"unused","key_facts":[]})")};
  CompactionStats s = compact();
  EXPECT_EQ(s.redundant_dropped, 1u);
  EXPECT_FALSE(m.graph.is_live(t[0]));
  EXPECT_TRUE(layer(NodeKind::conversation_summary).empty());
  // Every turn was embedded first, in one batch.
  EXPECT_EQ(service->batches[0].size(), 11u);
}

TEST_F(Compacting, TheModelSummarisesAChunk) {
  attach();
  std::vector<uint32_t> t = turns(10, 170);
  service->replies = {std::string("```json\n{\"summary\": \"They chatted.\", \"key_facts\": [\"a\", \"b\"]}\n```")};
  CompactionStats s = compact();
  ASSERT_EQ(service->requests.size(), 1u);
  const records::GenerateRequest& r = service->requests[0];
  EXPECT_EQ(r.params.temperature, 0.2);
  EXPECT_EQ(r.params.top_p, 0.9);
  EXPECT_EQ(r.params.max_tokens, 1024u);
  EXPECT_FALSE(r.model);
  EXPECT_NE(r.prompt.find("## Conversation\n" + m.graph.node(t[4])->body), std::string::npos);  // t[0..3] are gone now
  EXPECT_EQ(s.summaries_created, 1u);
  EXPECT_EQ(layer(NodeKind::conversation_summary)[0]->body, "They chatted.");
  EXPECT_EQ(fact_ids(), (std::vector<std::string>{"compacted:conv:100:0", "compacted:conv:100:1"}));
  EXPECT_EQ(s.turns_summarized, 4u);
}

TEST_F(Compacting, AReplyThatYieldsNothingNeverLosesTheTurns) {
  attach();
  for (std::string reply : {"", "   ", R"({"summary": "x"})"}) {
    m.clear();
    std::vector<uint32_t> t = turns(10, 170);
    std::vector<std::string> old;
    for (int i = 0; i < 4; ++i) old.push_back(m.graph.node(t[i])->body);
    service->replies = {reply};
    CompactionStats s = compact();
    // The summary made without a model stands in for the turns.
    auto summaries = layer(NodeKind::conversation_summary);
    ASSERT_EQ(summaries.size(), 1u) << reply;
    EXPECT_EQ(summaries[0]->body, fmt::format("{} [...2 turns summarized...] {}", old[0], old[3]));
    EXPECT_EQ(s.turns_summarized, 4u);
  }
  // A failed request falls back the same way.
  m.clear();
  turns(10, 170);
  service->replies = {std::unexpected(std::string("inference failed: down"))};
  EXPECT_EQ(compact().summaries_created, 1u);
}

TEST_F(Compacting, ChunksWithNothingToShowKeepTheirTurns) {
  // One old turn with an empty body: its plain summary is empty, so nothing would stand for it.
  uint32_t empty = turn("", 100);
  for (int i = 0; i < 6; ++i) turn(body_of("chat", 300), 200 + i);
  CompactionStats s = compact();
  EXPECT_EQ(s.turns_summarized, 0u);
  EXPECT_TRUE(m.graph.is_live(empty));
}

TEST_F(Compacting, NearTheLimitSummariesBecomeFacts) {
  std::vector<uint32_t> t = turns(10, 230);  // 2300 tokens: over the hard threshold of 2280
  m.graph.set_body(t[0], body_of("The deploy is on Friday.", 230));
  CompactionStats s = compact();
  EXPECT_EQ(s.summaries_created, 1u);
  EXPECT_EQ(s.summaries_promoted, 1u);
  EXPECT_TRUE(layer(NodeKind::conversation_summary).empty());
  std::vector<std::string> ids = fact_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(ids[0].starts_with("compacted:summary:"));
  EXPECT_EQ(m.knowledge_facts()[0].second->body, "The deploy is on Friday.");
  EXPECT_EQ(s.facts_extracted, ids.size());
}

TEST_F(Compacting, APromotionWithoutFactsKeepsTheSummaries) {
  attach();
  MemoryNode summary;
  summary.key = "summary";
  summary.body = body_of("ok", 2300);  // no statement sentence in it
  summary.created = at(50);
  summary.kind = NodeKind::conversation_summary;
  summary.layer = MemoryLayer::conversation;
  m.graph.add_node(summary);
  service->replies = {std::string(R"({"summary": "s", "key_facts": []})")};
  CompactionStats s = compact();
  EXPECT_EQ(s.summaries_promoted, 0u);
  EXPECT_EQ(layer(NodeKind::conversation_summary).size(), 1u);
  ASSERT_EQ(service->requests.size(), 1u);
  EXPECT_TRUE(service->requests[0].prompt.starts_with("Extract only the essential, atomic facts"));
}

TEST(Consolidation, AnEmptyEngineReportsZeros) {
  Memgine m;
  records::ConsolidationReport r = async::block_on(m.consolidate());
  EXPECT_EQ(json::to_text(r),
            R"({"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,"domains_evolved":[],)"
            R"("total_nodes":0,"total_edges":0,"embedding_coverage":0.0,"trajectory_insights":0,"model_insights":0,)"
            R"("turns_compacted":0,"summaries_created":0,"conv_facts_extracted":0})");
}

TEST(Consolidation, EachStepIsCounted) {
  auto service = std::make_shared<testing::ScriptedService>();
  service->embedding = [](const std::string&) { return std::vector<float>{1.0f}; };
  Memgine m = Memgine().with_inference(service);
  auto fact = [&](std::string id, std::optional<std::string> supersedes = std::nullopt) {
    FactInput f;
    f.fact_id = id;
    f.key = id;
    f.body = id;
    f.supersedes = std::move(supersedes);
    return m.ingest_fact(std::move(f));
  };
  fact("c");
  fact("b", "c");
  fact("a", "b");
  MemoryNode expiring;
  expiring.key = "old";
  expiring.expires = at(1);
  m.graph.add_node(expiring);
  m.embeddings[500] = {1.0f};  // a vector without a node
  // A weak domain: evolution runs without trace events, so it asks no model.
  uint32_t s = m.ingest_skill(SkillInput{.name = "weak", .scope = records::SkillScope::domain("web")});
  for (int i = 0; i < 3; ++i) m.report_outcome("weak", true);
  ASSERT_EQ(m.domains_needing_evolution(0.6), (std::vector<std::string>{"web"}));
  records::ConsolidationReport r = async::block_on(m.consolidate());
  EXPECT_EQ(r.expired_pruned, 1u);
  EXPECT_EQ(r.superseded_gc, 1u);
  EXPECT_EQ(r.stale_embeddings_removed, 1u);
  EXPECT_EQ(r.nodes_embedded, 3u);  // a, b and the skill node: c left the queue with its node
  EXPECT_TRUE(r.domains_evolved.empty());
  EXPECT_TRUE(service->requests.empty());
  EXPECT_EQ(r.total_nodes, m.graph.node_count());
  EXPECT_EQ(r.total_nodes, 4u);  // a, b, the skill and its trigger
  EXPECT_EQ(r.total_edges, m.graph.edge_count());
  EXPECT_TRUE(m.embeddings.contains(s));
  EXPECT_EQ(r.embedding_coverage, 3.0 / 2.0);  // the live facts: a and the trigger node
}

}  // namespace
}  // namespace vek::memgine
