// Node removal: expiry, superseded collection, batches with the conversation chain rebuilt, the
// indexes, and vectors and queue entries that leave with their node.
#include <gtest/gtest.h>

#include "vek-memgine/engine.hpp"
#include "vek-memgine/testing/scripted_service.hpp"

namespace vek::memgine {
namespace {

using namespace std::chrono_literals;

// Facts go in through the engine's own ingest, turns straight into the graph with a chosen
// creation time; the tests then remove nodes singly, in batches, by expiry or by collection, and
// look at what is left in slots, edges, indexes and queue. The helpers return slot numbers, and a
// freed slot can go to the next node added, so a number is good only until its node is removed.
// Times count from the default Timestamp, which the conversation chain takes as undated.
Timestamp at(int seconds) { return Timestamp{} + std::chrono::seconds(seconds); }

uint32_t fact(Memgine& m, std::string id, std::optional<std::string> supersedes = std::nullopt) {
  FactInput f;
  f.fact_id = id;
  f.key = id;
  f.body = "body of " + id;
  f.authority = "peer";
  // Names the replaced fact by its id, so the older version has to be ingested first.
  f.supersedes = std::move(supersedes);
  return m.ingest_fact(std::move(f));
}

uint32_t turn(Memgine& m, std::string body, Timestamp created) {
  MemoryNode n;
  n.key = "turn";
  n.body = std::move(body);
  n.created = created;
  n.kind = NodeKind::conversation_turn;
  n.layer = MemoryLayer::conversation;
  return m.graph.add_node(std::move(n));
}

std::vector<std::pair<uint32_t, uint32_t>> follows_edges(const Memgine& m) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < m.graph.slot_count(); ++i)
    m.graph.for_each_out_edge(i, [&](const MemoryGraph::EdgeView& e) {
      if (e.edge.kind == EdgeKind::follows) out.emplace_back(e.source, e.target);
    });
  return out;
}

TEST(Removal, ExpiredNodesGoAtTheirInstant) {
  Memgine m;
  uint32_t a = fact(m, "a"), b = fact(m, "b");
  fact(m, "c");
  // The odd nanoseconds show that expiry is compared at full precision: `a` expires exactly now
  // and goes, `b` one nanosecond later and stays.
  Timestamp now = at(1000) + 5ns;
  // A copy, so it outlives the removal; the node is then added again with its expiry set.
  MemoryNode n = *m.graph.node(a);
  m.remove_node(a);
  n.expires = now;
  a = m.graph.add_node(n);
  n = *m.graph.node(b);
  m.remove_node(b);
  n.expires = now + 1ns;
  b = m.graph.add_node(n);
  m.prune_expired(now);
  EXPECT_FALSE(m.graph.is_live(a));
  EXPECT_TRUE(m.graph.is_live(b));
  EXPECT_EQ(m.graph.node_count(), 2u);
  m.prune_expired(now);
  EXPECT_EQ(m.graph.node_count(), 2u);
}

TEST(Removal, OnlyTheNewestReplacedVersionSurvives) {
  Memgine m;
  uint32_t d = fact(m, "d");
  uint32_t c = fact(m, "c", "d");
  uint32_t b = fact(m, "b", "c");
  uint32_t a = fact(m, "a", "b");
  uint32_t orphan = fact(m, "o");
  // This kind counts as inactive too, and with no replacer the node is collected whatever `keep`
  // is.
  m.graph.set_kind(orphan, NodeKind::needs_recalculation);
  // With keep 1, b has the active a one step above it and stays. From c the active node is two
  // steps away, and from d the walk gives up at depth 2, still on an inactive node.
  EXPECT_EQ(m.gc_superseded(1), 3u);  // c, d and the node no one replaces
  EXPECT_TRUE(m.graph.is_live(b));
  EXPECT_TRUE(m.graph.is_live(a));
  EXPECT_FALSE(m.graph.is_live(c) || m.graph.is_live(d) || m.graph.is_live(orphan));
  // B's replacer gone: B goes on the next call; with keep 0 every inactive node goes at once.
  m.remove_node(a);
  // Removing a took its edge to b along, so b has no replacer left.
  EXPECT_EQ(m.gc_superseded(1), 1u);
  uint32_t y = fact(m, "y");
  fact(m, "x", "y");
  // The replacer x is found at depth 1, which is already more than 0.
  EXPECT_EQ(m.gc_superseded(0), 1u);
  EXPECT_FALSE(m.graph.is_live(y));
}

TEST(Removal, SupersessionCyclesEndTheWalk) {
  Memgine m;
  uint32_t a = fact(m, "a"), b = fact(m, "b");
  m.graph.set_kind(a, NodeKind::superseded);
  m.graph.set_kind(b, NodeKind::superseded);
  m.graph.add_edge(a, b, MemoryEdge{now(), 1.0f, EdgeKind::supersedes});
  m.graph.add_edge(b, a, MemoryEdge{now(), 1.0f, EdgeKind::supersedes});
  // From a the walk goes b, a, b, a and gives up at depth 4, past the 3 allowed. Both nodes are
  // judged before either is removed.
  EXPECT_EQ(m.gc_superseded(3), 2u);
}

TEST(Removal, IndexesForgetTheNode) {
  Memgine m;
  uint32_t a = fact(m, "k");
  m.remove_node(a);
  EXPECT_TRUE(m.graph.nodes_with_key("k").empty());
  EXPECT_FALSE(m.graph.node_by_id("k"));
  EXPECT_TRUE(m.graph.layer_list(MemoryLayer::knowledge).empty());
  // Two nodes registered under one id: removing the older leaves the newer findable.
  MemoryNode n;
  n.id = "same";
  uint32_t older = m.graph.add_node(n);
  uint32_t newer = m.graph.add_node(n);
  m.remove_node(older);
  // The id belongs to the node registered last, so removing the older one must not drop the entry.
  EXPECT_EQ(m.graph.node_by_id("same")->first, newer);
}

TEST(Removal, TheChainIsRebuiltByCreationTime) {
  Memgine m;
  // Added out of time order: the rebuilt chain follows the creation times.
  uint32_t t3 = turn(m, "three", at(30));
  uint32_t t1 = turn(m, "one", at(10));
  uint32_t t2 = turn(m, "two", at(20));
  uint32_t undated = turn(m, "undated", Timestamp{});
  m.remove_node(t2);
  // With t2 gone, its neighbours in time are joined directly; the undated turn gets no edge.
  EXPECT_EQ(follows_edges(m), (std::vector<std::pair<uint32_t, uint32_t>>{{t1, t3}}));
  // The last node is the newest by time, although t3 was added first.
  EXPECT_EQ(m.graph.last_conversation_node(), t3);
  uint32_t all[] = {t1, t3, undated};
  m.remove_nodes(all);
  EXPECT_TRUE(follows_edges(m).empty());
  EXPECT_FALSE(m.graph.last_conversation_node());
}

TEST(Removal, AVectorLeavesWithItsNode) {
  auto service = std::make_shared<testing::ScriptedService>();
  Memgine m = Memgine().with_inference(service);
  uint32_t a = fact(m, "a");
  // The vector is put in by hand, as the ingest only queues the node for embedding.
  m.embeddings[a] = {1.0f, 0.0f};
  EXPECT_EQ(m.embedding_queue, (std::vector<uint32_t>{a}));
  m.remove_node(a);
  EXPECT_TRUE(m.embeddings.empty());
  EXPECT_TRUE(m.embedding_queue.empty());
  // The next node takes the freed slot without the old node's vector or queue entry.
  MemoryNode trigger;
  trigger.key = "skill_trigger:x";
  // The slot is reused at once, so a vector or queue entry left behind would now pass for the new
  // node's. Added straight to the graph, the trigger is not queued itself.
  EXPECT_EQ(m.graph.add_node(trigger), a);
  EXPECT_FALSE(m.embeddings.contains(a));
  EXPECT_TRUE(m.embedding_queue.empty());
}

TEST(Removal, EmbeddingCoverage) {
  Memgine m;
  // The divisor is at least 1, so an engine without facts gives 0 and not a division by zero.
  EXPECT_EQ(m.embedding_coverage(), 0.0);
  for (uint32_t i = 0; i < 3; ++i) m.embeddings[100 + i] = {1.0f};
  // Entries are counted without asking whether their slots hold nodes, so the ratio can pass 1: 3
  // vectors over the minimum of 1, then 3 over 2 facts.
  EXPECT_EQ(m.embedding_coverage(), 3.0);
  fact(m, "a");
  fact(m, "b");
  EXPECT_EQ(m.embedding_coverage(), 1.5);
}

}  // namespace
}  // namespace vek::memgine
