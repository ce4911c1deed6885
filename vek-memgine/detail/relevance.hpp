// How relevant each candidate fact is to a query, for the full-mode context builder: the larger
// of its personalised PageRank score and its keyword overlap with the query, raised by a match of
// the query's path words against the fact's path patterns, adjusted by the fact's outcomes.
// Reads the graph only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vek-memgine/detail/graph.hpp"
#include "vek-memgine/retrieval.hpp"

namespace vek::memgine {

// The fraction of the query's distinct words that the text "{key} {body}" matches (as a
// substring, by stem, or through a related term), both lower-cased.
float keyword_overlap(std::string_view query, std::string_view key, std::string_view body);

// One score per candidate (live Fact nodes), in candidate order. `seeds` are the query's seeds
// (five at most) with their scores, from which the PageRank term comes.
std::vector<float> score_fact_candidates(const MemoryGraph& graph, std::string_view query, const Seeds& seeds,
                                         std::span<const uint32_t> candidates);

}  // namespace vek::memgine
