// The engine: settings, fact ingestion with its ids and edges, supersession, counting, clearing.
#include "vek-memgine/engine.hpp"

#include <gtest/gtest.h>

#include "vek-memgine/inference_service.hpp"

namespace vek::memgine {
namespace {

// Feeds facts and skills into a Memgine and reads back the graph's node kinds, edges, changed_ids
// and counts. The fact builder gives each input the same authority and a current time, so the
// tests vary only id, key, body, depends_on and supersedes. Node indices are written as literals,
// which works because an empty graph fills slots 0, 1, 2 in the order of adding; a node added
// early in a test shifts the numbers after it.
FactInput fact(std::string id, std::string key, std::string body = "b") {
  FactInput f;
  f.fact_id = std::move(id);
  f.key = std::move(key);
  f.body = std::move(body);
  f.authority = "peer";
  f.ts = now();
  return f;
}

std::vector<std::pair<uint32_t, EdgeKind>> out_edges(const Memgine& m, uint32_t n) {
  std::vector<std::pair<uint32_t, EdgeKind>> out;
  m.graph.for_each_out_edge(n, [&](const MemoryGraph::EdgeView& e) { out.emplace_back(e.target, e.edge.kind); });
  return out;
}

// Both calls finish with an error, since the clear test needs only a service that is present and
// never looks at a reply.
struct NoService : InferenceService {
  boost::asio::awaitable<std::expected<std::string, std::string>> generate_text(records::GenerateRequest) override {
    co_return std::unexpected("unused");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> generate_tracked(records::GenerateRequest) override {
    co_return std::unexpected("unused");
  }
};

TEST(MemgineConfig, LayerFractionsAndThresholdsAreChecked) {
  EXPECT_TRUE(validate_config({}));
  MemgineConfig c;
  c.environment_fraction = 0.2;  // 0.5 + 0.05 + 0.3 + 0.2
  EXPECT_EQ(validate_config(c).error().message, "Layer fractions must sum to 1.0, got 1.05");
  // Both checks would now fail, and the unchanged message pins that the fractions are tested
  // before the thresholds.
  c.soft_threshold = c.hard_threshold;
  EXPECT_EQ(validate_config(c).error().message, "Layer fractions must sum to 1.0, got 1.05");
  c.environment_fraction = 0.155;  // 1.005: within 0.01
  EXPECT_EQ(validate_config(c).error().message, "Soft threshold must be < hard threshold");
  // The constructor applies the same check and panics, putting its own prefix before the message.
  try {
    Memgine bad(c);
    FAIL() << "constructed";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid memgine config: Soft threshold must be < hard threshold");
  }
  c.soft_threshold = 0.5;
  EXPECT_TRUE(validate_config(c));
}

TEST(IngestFact, RepeatedFactIdsGetCountedSuffixes) {
  Memgine m;
  std::vector<std::string> ids;
  // The keys differ, so the repeated id is the only clash. The first use keeps the plain id and
  // the suffixes count from 2.
  for (int i = 0; i < 3; ++i) ids.push_back(*m.graph.node(m.ingest_fact(fact("py-0", "k" + std::to_string(i))))->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"py-0", "py-0-2", "py-0-3"}));
  const MemoryNode& n = *m.graph.node(0);
  EXPECT_EQ(n.kind, NodeKind::fact);
  EXPECT_EQ(n.layer, MemoryLayer::knowledge);
  EXPECT_EQ(n.content_type, ContentType::natural_language());
  EXPECT_EQ(m.fact_count(), 3u);
}

TEST(IngestFact, RelatesToCurrentFactsWithItsKeyAndDependsOnKnownIds) {
  Memgine m;
  m.ingest_fact(fact("a", "db"));
  m.ingest_fact(fact("b", "db"));
  m.ingest_fact(fact("c", "other"));
  // Fact a shares the key db but is no longer current when d arrives, so it gets no related edge.
  m.graph.set_kind(0, NodeKind::superseded);
  auto f = fact("d", "db");
  // The unknown id is skipped without an error. Edges are made to c, then b, then the related one,
  // so the newest-first list reads 1, 1, 2.
  f.depends_on = {"c", "missing", "b"};
  uint32_t n = m.ingest_fact(f);
  // Newest first: the Related edge to b came last.
  EXPECT_EQ(out_edges(m, n), (std::vector<std::pair<uint32_t, EdgeKind>>{
                                 {1, EdgeKind::related}, {1, EdgeKind::depends_on}, {2, EdgeKind::depends_on}}));
  m.graph.for_each_out_edge(n, [](const MemoryGraph::EdgeView& e) {
    EXPECT_EQ(e.edge.weight, e.edge.kind == EdgeKind::related ? 0.5f : 1.0f);
  });
  EXPECT_EQ(m.fact_count(), 3u);  // the superseded one is no knowledge fact
}

TEST(IngestFact, SupersessionMarksTheOldNodeAndRecordsWhatChanged) {
  Memgine m;
  m.ingest_fact(fact("rate", "rate", "5%"));
  auto total = fact("total", "total", "105");
  total.depends_on = {"rate"};
  m.ingest_fact(total);
  // The derived node and its edge to the rate go straight into the graph, past ingest_fact, which
  // made plain facts of the other two.
  MemoryNode derived;
  derived.key = "d";
  derived.id = "derived";
  derived.kind = NodeKind::derived;
  uint32_t d = m.graph.add_node(derived);
  m.graph.add_edge(d, 0, MemoryEdge{now(), 1.0f, EdgeKind::derived_from});

  auto next = fact("rate2", "rate", "6%");
  next.supersedes = "rate";
  uint32_t n = m.ingest_fact(next);
  EXPECT_EQ(m.graph.node(0)->kind, NodeKind::superseded);
  // The derived node is flagged for recalculation, while total, a fact with a depends_on edge,
  // keeps its kind although its id is in changed_ids too.
  EXPECT_EQ(m.graph.node(d)->kind, NodeKind::needs_recalculation);
  EXPECT_EQ(m.graph.node(1)->kind, NodeKind::fact);
  EXPECT_EQ(m.changed_ids, (std::set<std::string>{"derived", "rate", "total"}));
  // The list starts with the newest edge, so this also pins that the supersedes edge is the last
  // one ingestion adds from the new node.
  EXPECT_EQ(out_edges(m, n).front(), (std::pair<uint32_t, EdgeKind>{0, EdgeKind::supersedes}));
}

TEST(IngestFact, SupersedesByKeyAndNeverItself) {
  Memgine m;
  m.ingest_fact(fact("a", "color", "red"));
  auto blue = fact("b", "color", "blue");
  blue.supersedes = "color";  // no such id: the first current fact with that key
  m.ingest_fact(blue);
  EXPECT_EQ(m.graph.node(0)->kind, NodeKind::superseded);
  auto alone = fact("c", "size", "big");
  alone.supersedes = "size";  // only the new fact carries the key
  // A lookup by key could find the new node itself. It must be passed over, so c stays a fact and
  // changed_ids still holds only a.
  uint32_t c = m.ingest_fact(alone);
  EXPECT_EQ(m.graph.node(c)->kind, NodeKind::fact);
  EXPECT_EQ(m.changed_ids, (std::set<std::string>{"a"}));
}

TEST(IngestFact, SupersedingASkillNodeById) {
  Memgine m;
  // The skill node is added before its trigger node and so sits at 0; its id is the name behind
  // "skill:".
  m.ingest_skill(SkillInput{.name = "login"});
  auto f = fact("x", "k");
  f.supersedes = "skill:login";
  m.ingest_fact(f);
  EXPECT_EQ(m.graph.node(0)->kind, NodeKind::superseded);
}

TEST(Memgine, ClearEmptiesTheMemoryAndKeepsTheSettingsAndService) {
  Memgine m = Memgine().with_inference(std::make_shared<NoService>());
  m.ingest_fact(fact("a", "k"));
  m.ingest_skill(SkillInput{.name = "s"});
  EXPECT_EQ(m.embedding_queue, (std::vector<uint32_t>{0, 1}));  // the trigger node is not queued
  m.embeddings[0] = {1.0f};
  m.domain_stats["web"] = {};
  m.changed_ids.insert("a");
  m.delivered_facts.insert(0, m.graph.serial(0));
  m.clear();
  EXPECT_EQ(m.fact_count(), 0u);
  EXPECT_EQ(m.graph.node_count(), 0u);
  EXPECT_TRUE(m.embeddings.empty() && m.embedding_queue.empty() && m.domain_stats.empty() && m.changed_ids.empty());
  EXPECT_TRUE(m.inference());
  EXPECT_EQ(*m.graph.node(m.ingest_fact(fact("a", "k")))->id, "a");  // the use counts went too
  // The new fact sits in slot 0 again but under another serial, so the delivery recorded before
  // the clear must not apply to it.
  EXPECT_FALSE(m.delivered_facts.contains(m.graph, 0));
}

}  // namespace
}  // namespace vek::memgine
