// The compaction module's decisions: similarity, duplicate test, turn scores, chunking, the
// summary without a model, reply reading, fact sentences and the completion event.
#include "vek-memgine/compaction.hpp"

#include <gtest/gtest.h>

#include "vek-base/log.hpp"

namespace vek::memgine {
namespace {

// Checks the compaction functions with literal inputs and exact expected results, so no model or
// service is involved. The two helpers turn plain strings into conversation nodes and run the
// summary on them, while the other tests call their functions directly. The order follows a
// compaction: vectors and scores, chunks, summary, model reply, prompts, facts, and last the log
// event. Each test builds its own data.
MemoryNode turn(std::string body) {
  MemoryNode n;
  n.body = std::move(body);
  n.kind = NodeKind::conversation_turn;
  n.layer = MemoryLayer::conversation;
  return n;
}

// All nodes are stored before the first pointer is taken, because a later push_back could
// reallocate the vector and leave earlier pointers dangling.
CompactionResult compact(std::vector<std::string> bodies) {
  std::vector<MemoryNode> nodes;
  for (auto& b : bodies) nodes.push_back(turn(std::move(b)));
  std::vector<const MemoryNode*> ptrs;
  for (const auto& n : nodes) ptrs.push_back(&n);
  return compact_conversation(ptrs);
}

TEST(CompactionSimilarity, DotProductAndNearDuplicates) {
  std::vector<float> a{1, 2, 3}, b{4, 5, 6}, c{1, 2}, big{3e38f, 3e38f};
  EXPECT_EQ(dot_product_f32(a, b), 32.0f);
  // Vectors of different length give 0, not the product of the common prefix, which would be 1*1 +
  // 2*2 = 5.
  EXPECT_EQ(dot_product_f32(c, a), 0.0f);
  EXPECT_EQ(dot_product_f32({}, {}), 0.0f);
  EXPECT_EQ(dot_product_f32(big, big), 0.0f);  // the sum overflows
  std::vector<float> half{0.5f, 0.0f}, unit{1.0f, 0.0f};
  EXPECT_FALSE(is_near_duplicate(unit, {half}, 0.5f));  // equal to the threshold is not above it
  // One match is enough: half gives 0.5 and fails, then unit gives 1.0 and passes.
  EXPECT_TRUE(is_near_duplicate(unit, {half, unit}, 0.5f));
  // A product of 0 would be above -1, so this holds only if an empty vector is turned away before
  // the threshold is compared.
  EXPECT_FALSE(is_near_duplicate({}, {unit}, -1.0f));
}

TEST(CompactionScores, ImportanceAndConnectivity) {
  struct Case {
    std::string text;
    float score;
  } cases[] = {
      {"We decided to plan the budget", 0.45f},
      {"decided agreed will should must", 0.5f},
      {"Can we meet at 5?", 0.2f},
      {"a b c d e f g h i j k l m n o p q r s t u", 0.1f},
      {"willing", 0.15f},
      {"nothing here", 0.0f},
  };
  // "willing" earns 0.15 without being a whole decision word. The five words of the second case
  // would make 0.75 at that rate but stop at 0.5.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(importance_score(c.text), c.score) << c.text;

  MemoryGraph g;
  std::vector<uint32_t> n;
  for (int i = 0; i < 7; ++i) n.push_back(g.add_node(MemoryNode{}));
  auto edge = [&](uint32_t a, uint32_t b) { g.add_edge(a, b, MemoryEdge{}); };
  EXPECT_EQ(connectivity_score(n[0], g), 0.0f);
  edge(n[0], n[1]);
  edge(n[2], n[0]);
  // Two edges, one out and one in, still score nothing; the third edge below is the first to lift
  // the score.
  EXPECT_EQ(connectivity_score(n[0], g), 0.0f);
  edge(n[0], n[3]);
  EXPECT_FLOAT_EQ(connectivity_score(n[0], g), 0.2f);
  edge(n[0], n[0]);  // a self-edge counts twice
  EXPECT_FLOAT_EQ(connectivity_score(n[0], g), 0.5f);
  // Index 99 was never added, and an unknown node scores 0 instead of failing.
  EXPECT_EQ(connectivity_score(99, g), 0.0f);
}

TEST(CompactionChunks, InOrderWithoutVectorsClusteredWithThem) {
  std::vector<ChunkItem> plain;
  for (uint32_t i = 0; i < 10; ++i) plain.push_back({i, {}});
  EXPECT_EQ(chunk_turns(plain, 8, 0.65f), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}));

  // Unit vectors at right angles: their products are exactly 1 or 0, clearly on either side of the
  // 0.65 threshold.
  std::vector<float> e1{1, 0}, e2{0, 1};
  // Clusters need not be contiguous: turn 2 skips over turn 1 to join turn 0, and the indices
  // inside a cluster keep their input order.
  EXPECT_EQ(chunk_turns({{0, e1}, {1, e2}, {2, e1}, {3, e2}}, 8, 0.65f),
            (std::vector<std::vector<uint32_t>>{{0, 2}, {1, 3}}));
  std::vector<ChunkItem> same;
  for (uint32_t i = 0; i < 9; ++i) same.push_back({i, e1});
  // The size cap wins over similarity: nine identical vectors fill one cluster of eight, and the
  // ninth opens another.
  EXPECT_EQ(chunk_turns(same, 8, 0.65f).size(), 2u);
  EXPECT_EQ(chunk_turns(same, 8, 0.65f)[1], (std::vector<uint32_t>{8}));
  // A turn without a vector joins the newest cluster while it has room, else starts one.
  EXPECT_EQ(chunk_turns({{0, e1}, {1, {}}, {2, e2}, {3, {}}}, 2, 0.65f),
            (std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}}));
  // Turn 2 finds {0, 1} full and starts a cluster. Turn 3 matches the full cluster but cannot
  // enter it, and does not join {2} either, although that has room, since no vector there can
  // match.
  EXPECT_EQ(chunk_turns({{0, e1}, {1, e1}, {2, {}}, {3, e1}}, 2, 0.65f),
            (std::vector<std::vector<uint32_t>>{{0, 1}, {2}, {3}}));
}

TEST(CompactionSummary, FirstAndLastWholeDecisionsBetween) {
  CompactionResult r = compact({"Hello.", "We decided to use the blue theme. Nice weather!", "Bye."});
  EXPECT_EQ(r.summary, "Hello. [...1 turns summarized: We decided to use the blue theme....] Bye.");
  EXPECT_EQ(r.key_facts, (std::vector<std::string>{"We decided to use the blue theme."}));
  // Without a decision sentence in the middle turns, the colon and the quoted part disappear but
  // the count stays.
  EXPECT_EQ(compact({"Hello.", "Nice weather!", "Bye."}).summary, "Hello. [...1 turns summarized...] Bye.");
  // Two turns have nothing between them, so they are joined by a space with no marker.
  EXPECT_EQ(compact({"A", "B"}), (CompactionResult{"A B", {}}));
  EXPECT_EQ(compact({}), CompactionResult{});
  // "approve" is a decision word but not the key-fact word "approved".
  r = compact({"a", "We will approve it", "b"});
  // Four dots again, though this turn has no full stop: one closes the sentence and three belong
  // to the marker.
  EXPECT_EQ(r.summary, "a [...1 turns summarized: We will approve it....] b");
  EXPECT_TRUE(r.key_facts.empty());
}

// An object must carry both fields with the right types, each once, and at least one of them must
// hold something. Text without an object is accepted as a bare summary.
TEST(CompactionReplies, ObjectProseOrNothing) {
  // The object is found behind leading prose and inside a code fence, and the unknown field "x" is
  // ignored.
  EXPECT_EQ(parse_compaction_reply("Sure:\n```json\n{\"summary\": \"s\", \"key_facts\": [\"f\"], \"x\": 1}\n```"),
            (CompactionResult{"s", {"f"}}));
  EXPECT_EQ(parse_compaction_reply("  no json here \n"), (CompactionResult{"no json here", {}}));
  EXPECT_EQ(parse_compaction_reply(R"({"summary": "", "key_facts": ["f"]})"), (CompactionResult{"", {"f"}}));
  // Nothing usable: the caller keeps the turns or summarises them without the model.
  for (std::string_view reply : {"", "  \n ", R"({"summary": "s"})", R"({"summary": null, "key_facts": []})",
                                 R"({"summary": "s", "summary": "t", "key_facts": []})", R"({"summary": "", "key_facts": []})",
                                 R"({"summary": "s", "key_facts": [1]})"})
    EXPECT_FALSE(parse_compaction_reply(reply)) << reply;
}

TEST(CompactionPrompts, TheTurnsAndSummariesGoInTheirPlace) {
  MemoryNode a = turn("first"), b = turn("second");
  std::string chunk = build_chunk_prompt({&a, &b});
  EXPECT_TRUE(chunk.starts_with("Summarize the following conversation turns into a concise paragraph that preserves:\n"));
  // Searching for one unbroken string also fixes the layout: one body per line, then a blank line
  // before the reply format.
  EXPECT_NE(chunk.find("## Conversation\nfirst\nsecond\n\nRespond with ONLY a JSON object:\n```json\n{\n  \"summary\""),
            std::string::npos);
  EXPECT_TRUE(chunk.ends_with("\"key_facts\": [\"fact1\", \"fact2\"]\n}\n```"));
  std::string promotion = build_promotion_prompt({"s1", "s2"});
  // The "---" line stands only between summaries, not after the last one.
  EXPECT_NE(promotion.find("## Summaries\ns1\n---\ns2\n\n"), std::string::npos);
  EXPECT_TRUE(promotion.ends_with("\"key_facts\": [\"atomic fact 1\", \"atomic fact 2\"]\n}\n```"));
}

// "ok!" is too short and "Is it?" is a question, so both go. The last sentence has no end mark and
// is still taken, trimmed and given a full stop.
TEST(CompactionFacts, StatementSentencesLongerThanNineBytes) {
  EXPECT_EQ(extract_fact_sentences("  We decided to ship on Monday. ok! Is it? The build must stay green  "),
            (std::vector<std::string>{"We decided to ship on Monday.", "The build must stay green."}));
}

TEST(CompactionEvent, OnlyWhenTurnsWentAway) {
  log::CaptureSink sink;
  CompactionStats s;
  s.facts_extracted = 3;
  s.summaries_promoted = 1;
  // Extracted facts and promoted summaries alone write no record; the later calls show that a
  // summarized or a dropped turn does.
  CompactionStats::log(s, "semantic");
  EXPECT_TRUE(sink.records().empty());
  s.turns_summarized = 4;
  s.tokens_before = 3000;
  s.tokens_after = 1260;
  CompactionStats::log(s, "semantic");
  s = {};
  s.redundant_dropped = 1;
  CompactionStats::log(s, "semantic");
  auto records = sink.records();
  // Stops the test here if a record is missing, since the lines below index into the vector.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "vek_memgine::compaction");
  EXPECT_EQ(records[0].message, "conversation compaction completed");
  std::vector<std::string> fields;
  for (const auto& f : records[0].fields) fields.push_back(f.key + "=" + f.value);
  EXPECT_EQ(fields, (std::vector<std::string>{"layer=semantic", "tokens_before=3000", "tokens_after=1260",
                                              "turns_summarized=4", "summaries_created=0", "facts_extracted=3",
                                              "summaries_promoted=1", "redundant_dropped=0", "compression_ratio=0.42"}));
  // The second record has zero tokens before and after, and its ratio is given as 1.00 instead of
  // dividing by zero. The first is 1260 / 3000 = 0.42.
  EXPECT_EQ(records[1].fields.back().value, "1.00");
}

}  // namespace
}  // namespace vek::memgine
