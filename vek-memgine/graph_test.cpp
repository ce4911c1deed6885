// The memory graph: stable slots, layers, edges newest first, the indexes through removals.
#include "vek-memgine/detail/graph.hpp"

#include <gtest/gtest.h>

namespace vek::memgine {
namespace {

// Checks the graph through its public calls, mostly by adding and removing a few nodes and
// comparing the index lists that come back. Order matters in these comparisons: edges are listed
// newest first, while layer lists keep the order of adding. The node builder writes the key into
// the body, which the term index test relies on.
MemoryNode node(std::string key, std::optional<std::string> id = std::nullopt, MemoryLayer layer = MemoryLayer::knowledge,
                NodeKind kind = NodeKind::fact) {
  MemoryNode n;
  n.key = std::move(key);
  n.body = "body of " + n.key;
  n.id = std::move(id);
  n.layer = layer;
  n.kind = kind;
  return n;
}

std::vector<uint32_t> out_targets(const MemoryGraph& g, uint32_t n) {
  std::vector<uint32_t> out;
  g.for_each_out_edge(n, [&](const MemoryGraph::EdgeView& e) { out.push_back(e.target); });
  return out;
}

std::vector<uint32_t> in_sources(const MemoryGraph& g, uint32_t n) {
  std::vector<uint32_t> out;
  g.for_each_in_edge(n, [&](const MemoryGraph::EdgeView& e) { out.push_back(e.source); });
  return out;
}

TEST(MemoryGraph, VacatedSlotsAreReusedLatestFirstAndOtherIndicesStay) {
  MemoryGraph g;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.add_node(node("k" + std::to_string(i))), static_cast<uint32_t>(i));
  // Slots 1 and 2 become vacant in that order, so the next nodes get 2, then 1, and only the third
  // extends the graph to slot 4.
  g.remove_node(1);
  g.remove_node(2);
  g.remove_node(2);  // vacant: ignored
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.node(3)->key, "k3");
  EXPECT_EQ(g.add_node(node("a")), 2u);
  EXPECT_EQ(g.add_node(node("b")), 1u);
  EXPECT_EQ(g.add_node(node("c")), 4u);
  // A layer list follows the order of adding, not the index: 0 and 3 remained, then 2, 1 and 4
  // were appended.
  EXPECT_EQ(g.layer_list(MemoryLayer::knowledge), (std::vector<uint32_t>{0, 3, 2, 1, 4}));
  // A batch goes in its order: its last slot is the first one filled again.
  std::vector<uint32_t> batch{4, 0, 9, 4};
  // Index 9 does not exist and the second 4 is vacant by then, so just 4 and 0 are freed, in that
  // order, and 0 is filled first.
  g.remove_nodes(batch);
  EXPECT_EQ(g.layer_list(MemoryLayer::knowledge), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(g.add_node(node("d")), 0u);
  EXPECT_EQ(g.add_node(node("e")), 4u);
}

TEST(MemoryGraph, RawLayerValuesAreFiledAtTheEnds) {
  MemoryGraph g;
  g.add_node(node("zero", std::nullopt, static_cast<MemoryLayer>(0)));
  g.add_node(node("seven", std::nullopt, static_cast<MemoryLayer>(7)));
  EXPECT_EQ(g.layer_list(MemoryLayer::identity), (std::vector<uint32_t>{0}));
  EXPECT_EQ(g.layer_list(MemoryLayer::environment), (std::vector<uint32_t>{1}));
  // Reading clamps the layer just as adding does, so 200 leads to the same list as 7.
  EXPECT_EQ(g.layer_list(static_cast<MemoryLayer>(200)), (std::vector<uint32_t>{1}));
}

TEST(MemoryGraph, EdgesListNewestFirstAndGoWithTheirNodes) {
  MemoryGraph g;
  for (int i = 0; i < 3; ++i) g.add_node(node("n"));
  g.add_edge(0, 1, {});
  g.add_edge(0, 2, {});
  g.add_edge(0, 1, {});  // parallel
  g.add_edge(1, 1, {});  // self
  g.add_edge(2, 0, {});
  EXPECT_EQ(out_targets(g, 0), (std::vector<uint32_t>{1, 2, 1}));
  // The self-edge is the newest edge into node 1 and comes first, followed by the two parallel
  // edges from 0.
  EXPECT_EQ(in_sources(g, 1), (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(g.edge_count(), 5u);
  g.remove_node(1);
  // Both parallel edges and the self-edge go with node 1, leaving 0 to 2 and 2 to 0.
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(out_targets(g, 0), (std::vector<uint32_t>{2}));
  EXPECT_EQ(in_sources(g, 0), (std::vector<uint32_t>{2}));
  // Node 1 is vacant now, and an edge to a vacant slot panics instead of being ignored.
  EXPECT_THROW(g.add_edge(0, 1, {}), Panic);
  // A node in the freed slot starts without edges.
  EXPECT_EQ(g.add_node(node("new")), 1u);
  EXPECT_TRUE(out_targets(g, 1).empty() && in_sources(g, 1).empty());
}

TEST(MemoryGraph, RemovingANodeKeepsAnIdEntryThatNamesAnotherNode) {
  MemoryGraph g;
  g.add_node(node("old", "x"));
  g.add_node(node("new", "x"));
  // The second node with the id takes over the entry, so removing the first must not erase it.
  EXPECT_EQ(g.node_by_id("x")->first, 1u);
  g.remove_node(0);
  ASSERT_TRUE(g.node_by_id("x"));
  EXPECT_EQ(g.node_by_id("x")->first, 1u);
  g.remove_node(1);
  EXPECT_FALSE(g.node_by_id("x"));
  // The key index forgets keys whose last node went.
  EXPECT_TRUE(g.nodes_with_key("old").empty());
}

TEST(MemoryGraph, ConversationNodesAreChainedAndTheChainEndLeavesWithItsNode) {
  MemoryGraph g;
  uint32_t a = g.add_node(node("user", std::nullopt, MemoryLayer::conversation, NodeKind::conversation_turn));
  // A fact between two conversation nodes does not break the chain; a is still linked directly to
  // b.
  g.add_node(node("fact"));
  uint32_t b = g.add_node(node("summary", std::nullopt, MemoryLayer::conversation, NodeKind::conversation_summary));
  EXPECT_EQ(out_targets(g, a), (std::vector<uint32_t>{b}));
  EXPECT_EQ(g.last_conversation_node(), b);
  g.remove_node(b);
  // The chain end is not moved back to a. With no end recorded, the next turn starts a new chain
  // and gets no edge from a.
  EXPECT_FALSE(g.last_conversation_node());
  uint32_t c = g.add_node(node("user", std::nullopt, MemoryLayer::conversation, NodeKind::conversation_turn));
  EXPECT_EQ(g.last_conversation_node(), c);
}

TEST(MemoryGraph, SerialsNeverRepeatAcrossReuseAndClear) {
  MemoryGraph g;
  g.add_node(node("a"));
  uint64_t first = g.serial(0);
  g.remove_node(0);
  // A vacant slot reports serial 0.
  EXPECT_EQ(g.serial(0), 0u);
  g.add_node(node("b"));
  uint64_t second = g.serial(0);
  g.clear();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_TRUE(g.layer_list(MemoryLayer::knowledge).empty());
  g.add_node(node("c"));
  EXPECT_NE(first, second);
  // clear() drops the nodes but not the serial counter, so slot 0 gets a third value rather than
  // starting over.
  EXPECT_NE(g.serial(0), second);
  EXPECT_NE(g.serial(0), first);
}

TEST(MemoryGraph, TextChangesReachTheRetrievalIndex) {
  MemoryGraph g;
  g.add_node(node("Deploy"));
  // Collects the slots that hold an exact item in one field of the index, whereas containing below
  // looks for a substring anywhere in the text.
  auto holders = [&](TermIndex::Field field, std::string_view item) {
    std::vector<uint32_t> out;
    g.terms().for_each_holder(field, item, [&](uint32_t s) { out.push_back(s); });
    return out;
  };
  auto containing = [&](std::string_view needle) {
    std::vector<uint32_t> out;
    g.terms().for_each_containing(needle, [&](uint32_t s) { out.push_back(s); });
    return out;
  };
  // The word comes from the builder's text, "body of Deploy".
  EXPECT_EQ(holders(TermIndex::Field::keyword, "body"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(containing("eplo"), (std::vector<uint32_t>{0}));  // lower-cased key and body
  // Replaces the body only. The words "body" and "of" must vanish from the index, while the key
  // Deploy stays searchable until the node is removed.
  g.set_body(0, "Rollback NOW");
  EXPECT_EQ(holders(TermIndex::Field::keyword, "rollback"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(holders(TermIndex::Field::word_stem, "rollback"), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(holders(TermIndex::Field::keyword, "body").empty());
  EXPECT_TRUE(containing("of").empty());
  g.remove_node(0);
  EXPECT_TRUE(containing("eplo").empty());
}

TEST(TokenEstimate, QuarterOfTheBodyBytesAtLeastOne) {
  MemoryNode n;
  // Pairs of body bytes and expected tokens. 3 / 4 is 0 and is raised to 1, 7 / 4 rounds down to
  // 1, and 8 / 4 is the first to give 2.
  for (auto [bytes, tokens] : {std::pair{0, 1}, {3, 1}, {7, 1}, {8, 2}, {400, 100}, {4000, 1000}}) {
    n.body.assign(bytes, 'x');
    EXPECT_EQ(estimate_tokens(n), static_cast<uint64_t>(tokens)) << bytes;
  }
}

}  // namespace
}  // namespace vek::memgine
