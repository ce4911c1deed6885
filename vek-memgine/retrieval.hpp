// Retrieval over the memory graph in two stages: lexical seed selection scores the active nodes
// against a query by weighted keyword overlap, and personalised PageRank spreads relevance from
// the seeds along the typed, weighted edges. Pure reads of the graph; the caller holds the
// engine's lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-memgine/detail/graph.hpp"

namespace vek::memgine {

// Best first, equal scores in ascending node index.
struct Seeds {
  std::vector<uint32_t> indices;
  std::vector<float> scores;  // in (0, 1]
  // The first `k` seeds.
  Seeds first(size_t k) const;
};

struct ScoredNode {
  uint32_t index;
  float score;
  bool operator==(const ScoredNode&) const = default;
};

// The `k` active nodes that best match the query's terms; nothing when the query has no terms.
Seeds select_seed_nodes(const MemoryGraph& graph, std::string_view query, size_t k);
std::vector<uint32_t> seed_node_indices(const MemoryGraph& graph, std::string_view query, size_t k);

// The `k` best active nodes by PageRank personalised to the seeds (the i-th weight belongs to the
// i-th seed; a seed without one weighs 1), with damping `damping`; best first.
std::vector<ScoredNode> personalized_pagerank(const MemoryGraph& graph, std::span<const uint32_t> seeds,
                                              std::span<const float> weights, size_t k, float damping);

// How strongly an edge of a kind passes relevance, and whether it also passes it backwards.
float transition_factor(EdgeKind kind);
bool passes_both_ways(EdgeKind kind);

// The hits of `query_facts` as a compact JSON array of {"body", "confidence", "subject"}: five
// seeds, no seed weights, damping 0.5, the best `k` hits.
std::string query_facts_json(const MemoryGraph& graph, std::string_view query, size_t k);

}  // namespace vek::memgine
