// Fact relevance: the plain keyword overlap, and the scoring of many candidates through the
// retrieval index.
#include "vek-memgine/detail/relevance.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vek::memgine {

namespace {

// For each slot, how many of the query's words its text matches.
std::vector<uint32_t> overlap_counts(const MemoryGraph& graph, const TermSet& query_words) {
  const TermIndex& index = graph.terms();
  std::vector<uint32_t> counts(graph.slot_count(), 0);
  // The number of the last query word counted for each slot. Words are numbered from 1, so 0 means
  // none yet, and nothing has to be cleared between words.
  std::vector<uint32_t> last_word(graph.slot_count(), 0);
  uint32_t word_number = 0;
  for (const auto& q : query_words) {
    ++word_number;
    auto reach = [&](uint32_t s) {
      // One word can reach a slot by several of the lookups below, say as part of the text and by
      // its stem, but must add only 1; otherwise the share of matched words could pass 1.
      if (last_word[s] == word_number) return;
      last_word[s] = word_number;
      ++counts[s];
    };
    // These lookups follow the tests of keyword_overlap: inside the text, by stem, then by related
    // words and their stems. A change to one belongs in the other too.
    index.for_each_containing(q, reach);
    index.for_each_holder(TermIndex::Field::word_stem, stem_term(q), reach);
    for (const auto& v : related_terms(q)) {
      index.for_each_holder(TermIndex::Field::word, v, reach);
      index.for_each_holder(TermIndex::Field::word_stem, stem_term(v), reach);
    }
  }
  return counts;
}

float adjust_for_outcomes(float s, const MemoryNode& node) {
  if (node.outcome_count == 0) return s;
  double successes = static_cast<double>(node.outcome_successes) / static_cast<double>(node.outcome_count);
  s += 0.05f * static_cast<float>(successes);
  double failures = static_cast<double>(node.outcome_failures) / static_cast<double>(node.outcome_count);
  // The ratio is compared as a double on purpose: 3 failures in 10 equal the literal 0.3 and cost
  // nothing, while a float 0.3 would come out slightly larger and be penalised. The bonus is
  // already in `s`, so the penalty shrinks it as well.
  if (failures > 0.3) s *= 0.7f;
  return s;
}

}  // namespace

float keyword_overlap(std::string_view query, std::string_view key, std::string_view body) {
  TermSet q_words = word_set(unicode_lower(query));
  // Without words the division at the end would be 0 by 0.
  if (q_words.empty()) return 0.0f;
  std::string text = unicode_lower(fmt::format("{} {}", key, body));
  TermSet words = word_set(text);
  TermSet stems;
  for (const auto& w : words) stems.push_back(stem_term(w));
  // Stems need not keep the order of their words, so the list is sorted again before contains()
  // searches it.
  std::sort(stems.begin(), stems.end());
  size_t matched = 0;
  for (const auto& q : q_words) {
    bool hit = text.find(q) != std::string::npos || contains(stems, stem_term(q));
    if (!hit) {
      for (const auto& v : related_terms(q)) {
        if (contains(words, v) || contains(stems, stem_term(v))) {
          hit = true;
          break;
        }
      }
    }
    matched += hit;
  }
  // Repeats count once: "api api docs" has two distinct words, and one match gives 0.5.
  return static_cast<float>(matched) / static_cast<float>(q_words.size());
}

std::vector<float> score_fact_candidates(const MemoryGraph& graph, std::string_view query, const Seeds& seeds,
                                         std::span<const uint32_t> candidates) {
  std::vector<float> pagerank(graph.slot_count(), 0.0f);
  if (!seeds.indices.empty()) {
    for (const ScoredNode& hit : personalized_pagerank(graph, seeds.indices, seeds.scores, 50, 0.5f))
      pagerank[hit.index] = hit.score;
  }
  TermSet query_words = word_set(unicode_lower(query));
  std::vector<uint32_t> counts;
  // Left empty when the query has no words, which the loop below takes as an overlap of 0 and so
  // avoids dividing by zero.
  if (!query_words.empty()) counts = overlap_counts(graph, query_words);
  std::vector<std::string> path_words = extract_path_words(query);

  std::vector<float> scores;
  scores.reserve(candidates.size());
  for (uint32_t c : candidates) {
    if (!graph.is_live(c)) {
      // A dead candidate still gets an entry, because scores are matched to candidates by
      // position.
      scores.push_back(0.0f);
      continue;
    }
    float k = counts.empty() ? 0.0f : static_cast<float>(counts[c]) / static_cast<float>(query_words.size());
    float s = std::max(pagerank[c], k);
    // Full nodes are fetched only where the summary flags extras, so a node with path patterns or
    // outcomes must carry the flag or its adjustments are skipped.
    if (graph.summary(c).scoring_extras) {
      const MemoryNode& node = *graph.node(c);
      // Added before the outcomes, so frequent failures cut this part too: a pattern score of 1
      // adds 0.3, of which 0.21 is left after the penalty.
      if (!path_words.empty() && !node.path_patterns.empty()) s += 0.3f * path_pattern_score(path_words, node.path_patterns);
      s = adjust_for_outcomes(s, node);
    }
    scores.push_back(s);
  }
  return scores;
}

}  // namespace vek::memgine
