// Node removal in batches with the conversation chain rebuilt, expiry pruning, collection of old
// superseded versions, and the embedding coverage.
#include <algorithm>
#include <unordered_set>

#include "vek-memgine/engine.hpp"

namespace vek::memgine {

namespace {

bool is_conversation(NodeKind k) { return k == NodeKind::conversation_turn || k == NodeKind::conversation_summary; }

// The node that replaced `index`: the source of its newest incoming edge among the nodes that
// have a Supersedes edge to it.
std::optional<uint32_t> replacer_of(const MemoryGraph& graph, uint32_t index) {
  std::unordered_set<uint32_t> replacing;
  graph.for_each_in_edge(index, [&](const MemoryGraph::EdgeView& e) {
    if (e.edge.kind == EdgeKind::supersedes) replacing.insert(e.source);
  });
  std::optional<uint32_t> found;
  graph.for_each_in_edge(index, [&](const MemoryGraph::EdgeView& e) {
    if (!found && replacing.contains(e.source)) found = e.source;
  });
  return found;
}

// Whether an inactive node is still the direct (within `keep` steps) version below a live,
// active node. The depth bound ends the walk on cycles too.
bool kept_by_replacer(const MemoryGraph& graph, uint32_t candidate, uint64_t keep) {
  uint32_t cur = candidate;
  for (uint64_t depth = 1;; ++depth) {
    std::optional<uint32_t> replacer = replacer_of(graph, cur);
    if (!replacer) return false;
    const MemoryNode* r = graph.node(*replacer);
    if (r && !is_inactive(r->kind)) return depth <= keep;
    if (depth > keep) return false;
    cur = *replacer;
  }
}

void rebuild_conversation_chain(MemoryGraph& graph) {
  std::vector<std::pair<Timestamp, uint32_t>> chain;
  for (uint32_t i = 0; i < graph.slot_count(); ++i) {
    const NodeSummary& s = graph.summary(i);
    if (s.live && is_conversation(s.kind) && s.created != Timestamp{}) chain.emplace_back(s.created, i);
  }
  std::stable_sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  graph.remove_edges_of_kind(EdgeKind::follows);
  for (size_t i = 1; i < chain.size(); ++i)
    graph.add_edge(chain[i - 1].second, chain[i].second, MemoryEdge{now(), 1.0f, EdgeKind::follows});
  graph.set_last_conversation_node(chain.empty() ? std::nullopt : std::optional<uint32_t>(chain.back().second));
}

}  // namespace

void Memgine::remove_nodes(std::span<const uint32_t> indices) {
  std::vector<uint32_t> live;
  for (uint32_t i : indices)
    if (graph.is_live(i)) live.push_back(i);
  if (live.empty()) return;
  // A vector or a queue entry stays with the node it was made for, not with its slot.
  std::unordered_set<uint32_t> gone(live.begin(), live.end());
  for (uint32_t i : live) embeddings.erase(i);
  std::erase_if(embedding_queue, [&](uint32_t i) { return gone.contains(i); });
  graph.remove_nodes(live);
  rebuild_conversation_chain(graph);
}

void Memgine::prune_expired(Timestamp at) {
  std::vector<uint32_t> expired;
  for (uint32_t i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (n && n->expires && *n->expires <= at) expired.push_back(i);
  }
  remove_nodes(expired);
}

uint64_t Memgine::gc_superseded(uint64_t keep) {
  std::vector<uint32_t> collected;
  for (uint32_t i = 0; i < graph.slot_count(); ++i) {
    const NodeSummary& s = graph.summary(i);
    if (s.live && is_inactive(s.kind) && !kept_by_replacer(graph, i, keep)) collected.push_back(i);
  }
  remove_nodes(collected);
  return collected.size();
}

double Memgine::embedding_coverage() const {
  double facts = static_cast<double>(std::max<size_t>(fact_count(), 1));
  return static_cast<double>(embeddings.size()) / facts;
}

}  // namespace vek::memgine
