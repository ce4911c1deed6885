// Seed selection through the retrieval index, and the sparse personalised PageRank.
#include "vek-memgine/retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "records/json/write.hpp"

namespace vek::memgine {

namespace {

// Turns a query into ranked nodes in two passes over arrays indexed by graph slot. The seed pass
// collects, term by term, the active slots that hold or resemble the term, then divides each
// slot's weighted sum by what full keyword matches would earn. The rank pass shares out the seeds'
// relevance along edges again and again, and lists the slots that hold some, so the work follows
// the reach of the seeds. It keeps those lists ascending, which fixes the order of float additions
// and of equal scores. query_facts_json chains both passes.
constexpr float kResidual = 1e-6f;
// Bounds a walk that does not settle; a sweep that changes the scores by less than kResidual in
// total ends it sooner.
constexpr int kMaxSweeps = 30;

bool is_active(const MemoryGraph& g, uint32_t i) {
  const NodeSummary& s = g.summary(i);
  return s.live && !is_inactive(s.kind);
}

// Marks visited slots; a new round forgets the old marks without clearing.
class SlotMarks {
 public:
  explicit SlotMarks(size_t slots) : marks_(slots, 0) {}
  void next_round() { ++round_; }
  // True the first time `slot` is marked in this round.
  bool mark(uint32_t slot) {
    if (marks_[slot] == round_) return false;
    marks_[slot] = round_;
    return true;
  }

 private:
  std::vector<uint32_t> marks_;
  // Starts at 1 so that the zero-filled marks_ read as unmarked even before next_round is called.
  uint32_t round_ = 1;
};

// How well one query term matches each node it reaches; the best match of a node wins.
enum Match : uint8_t { kNoMatch, kSubstring, kRelated, kStem, kKeyword };
float match_factor(uint8_t m) {
  switch (m) {
    case kKeyword: return 3.0f;
    case kStem: return 2.0f;
    case kRelated: return 1.5f;
    case kSubstring: return 1.0f;
    default: return 0.0f;
  }
}

// The ascending union of two ascending lists.
std::vector<uint32_t> merged(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  out.reserve(a.size() + b.size());
  // A slot present in both lists comes out once, so its change is counted once in the sweep's
  // delta.
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Puts distinct slot numbers in ascending order; a dense pass when they are many.
void sort_slots(std::vector<uint32_t>& v, size_t slot_count) {
  // With 1600 slots, 99 entries are sorted by comparison (99 * 16 = 1584) and 100 take the dense
  // pass. The two branches agree only for distinct input, since the dense pass would drop a
  // repeat.
  if (v.size() * 16 < slot_count) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::vector<uint8_t> present(slot_count, 0);
  for (uint32_t s : v) present[s] = 1;
  v.clear();
  for (uint32_t s = 0; s < slot_count; ++s)
    if (present[s]) v.push_back(s);
}

// The relevance a node passes on per sweep in total: its outgoing edges, and its incoming edges
// of the kinds that pass both ways.
float out_strength(const MemoryGraph& g, uint32_t n) {
  float sum = 0.0f;
  g.for_each_out_edge(n, [&](const MemoryGraph::EdgeView& e) { sum += e.edge.weight * transition_factor(e.edge.kind); });
  g.for_each_in_edge(n, [&](const MemoryGraph::EdgeView& e) {
    // A triggers edge of weight 1 adds 0.9 at both ends, a supersedes edge 0.3 at its source only.
    // The sum must cover the same edges as the spreading loop in personalized_pagerank, or a
    // node's shares would not add up to what it gives.
    if (passes_both_ways(e.edge.kind)) sum += e.edge.weight * transition_factor(e.edge.kind);
  });
  return sum;
}

}  // namespace

float transition_factor(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::supersedes: return 0.3f;
    case EdgeKind::depends_on: return 0.8f;
    case EdgeKind::related: return 0.6f;
    case EdgeKind::triggers: return 0.9f;
    case EdgeKind::follows: return 0.5f;
    case EdgeKind::kind5: return 0.85f;
    case EdgeKind::kind6: return 0.9f;
    case EdgeKind::kind7: return 0.4f;
    case EdgeKind::derived_from: return 0.85f;
  }
  return 0.0f;
}

bool passes_both_ways(EdgeKind kind) {
  return kind != EdgeKind::supersedes && kind != EdgeKind::follows && kind != EdgeKind::derived_from;
}

Seeds Seeds::first(size_t k) const {
  Seeds out;
  // A k beyond the list gives the whole list; scores must be as long as indices.
  size_t n = std::min(k, indices.size());
  out.indices.assign(indices.begin(), indices.begin() + n);
  out.scores.assign(scores.begin(), scores.begin() + n);
  return out;
}

Seeds select_seed_nodes(const MemoryGraph& graph, std::string_view query, size_t k) {
  TermSet terms = query_terms(query);
  if (terms.empty()) return {};
  const TermIndex& index = graph.terms();
  const float node_count = static_cast<float>(std::max<size_t>(1, graph.node_count()));
  const size_t slots = graph.slot_count();

  std::vector<float> total(slots, 0.0f);
  std::vector<uint8_t> match(slots, kNoMatch);
  std::vector<uint32_t> reached_any;
  SlotMarks ever(slots);
  float best = 0.0f;
  for (const auto& t : terms) {
    size_t df = 0;
    index.for_each_holder(TermIndex::Field::keyword, t, [&](uint32_t s) { df += is_active(graph, s); });
    // With 10 nodes, a term held by 4 active ones weighs ln(10 / 5) = 0.69. One held by all 10
    // would get ln(10 / 11), below zero, so the floor of 0.1 keeps it counting a little. A term no
    // active node holds as a keyword weighs 1.
    float w = df > 0 ? std::max(std::log(node_count / (static_cast<float>(df) + 1.0f)), 0.1f) : 1.0f;
    // The divisor assumes a keyword match for each term, which keeps scores at or below 1.
    best += 3.0f * w;

    std::vector<uint32_t> reached;
    auto reach = [&](uint8_t m) {
      return [&, m](uint32_t s) {
        if (!is_active(graph, s)) return;
        // Tested before match is raised, so a slot enters reached once per term however many
        // lookups find it.
        if (match[s] == kNoMatch) reached.push_back(s);
        // Relies on the enumerators of Match ascending in strength, so the lookups may run in any
        // order.
        match[s] = std::max(match[s], m);
      };
    };
    index.for_each_holder(TermIndex::Field::keyword, t, reach(kKeyword));
    index.for_each_holder(TermIndex::Field::keyword_stem, stem_term(t), reach(kStem));
    for (const auto& r : related_terms(t)) {
      index.for_each_holder(TermIndex::Field::keyword, r, reach(kRelated));
      index.for_each_holder(TermIndex::Field::keyword_stem, stem_term(r), reach(kRelated));
    }
    index.for_each_containing(t, reach(kSubstring));
    for (uint32_t s : reached) {
      total[s] += match_factor(match[s]) * w;
      // Back to kNoMatch so that the next term starts afresh for this slot.
      match[s] = kNoMatch;
      if (ever.mark(s)) reached_any.push_back(s);
    }
  }

  std::vector<std::pair<float, uint32_t>> candidates;
  for (uint32_t s : reached_any) {
    float score = total[s] / best;
    if (best > 0.0f && score > 0.0f) candidates.emplace_back(score, s);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (candidates.size() > k) candidates.resize(k);
  Seeds out;
  for (const auto& [score, s] : candidates) {
    out.indices.push_back(s);
    out.scores.push_back(score);
  }
  return out;
}

std::vector<uint32_t> seed_node_indices(const MemoryGraph& graph, std::string_view query, size_t k) {
  return select_seed_nodes(graph, query, k).indices;
}

std::vector<ScoredNode> personalized_pagerank(const MemoryGraph& graph, std::span<const uint32_t> seeds,
                                              std::span<const float> weights, size_t k, float damping) {
  if (seeds.empty() || graph.node_count() == 0) return {};
  const size_t slots = graph.slot_count();

  // Personalisation: seed weights normalised, capped at 0.4 once, normalised again if capped.
  std::vector<float> p(slots, 0.0f);
  std::vector<uint32_t> personal;
  SlotMarks seen(slots);
  float total = 0.0f;
  for (size_t i = 0; i < seeds.size(); ++i) {
    uint32_t s = seeds[i];
    if (!graph.is_live(s)) continue;
    // Weights go by position in seeds, so a skipped seed still uses up its own weight.
    float w = i < weights.size() ? weights[i] : 1.0f;
    if (seen.mark(s)) personal.push_back(s);
    // A seed listed twice keeps its last weight here, while both weights count in total.
    p[s] = w;
    total += w;
  }
  // Ascending order is needed by merged, and it makes the sums below add up in slot order.
  std::sort(personal.begin(), personal.end());
  if (total > 0.0f)
    for (uint32_t s : personal) p[s] /= total;
  bool capped = false;
  for (uint32_t s : personal) {
    // Weights 0.6, 0.3 and 0.1 become 0.4, 0.3 and 0.1, then 0.5, 0.375 and 0.125. A share may
    // thus end above 0.4, and a lone seed returns to 1.
    if (p[s] > 0.4f) {
      p[s] = 0.4f;
      capped = true;
    }
  }
  if (capped) {
    float sum = 0.0f;
    for (uint32_t s : personal) sum += p[s];
    if (sum > 0.0f)
      for (uint32_t s : personal) p[s] /= sum;
  }

  // Sweeps over the nodes that hold relevance; every other node holds exactly 0.
  std::vector<float> r(slots, 0.0f);
  std::vector<float> next(slots, 0.0f);
  // NaN means not computed yet, because 0 is a valid strength; a node's edges are summed only when
  // it first spreads.
  std::vector<float> out(slots, std::numeric_limits<float>::quiet_NaN());
  for (uint32_t s : personal) r[s] = p[s];
  std::vector<uint32_t> holding = personal;
  SlotMarks touched_marks(slots);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    touched_marks.next_round();
    std::vector<uint32_t> touched;
    auto add = [&](uint32_t s, float v) {
      next[s] += v;
      if (touched_marks.mark(s)) touched.push_back(s);
    };
    for (uint32_t s : personal) add(s, (1.0f - damping) * p[s]);
    for (uint32_t j : holding) {
      if (r[j] < kResidual) continue;
      if (std::isnan(out[j])) out[j] = out_strength(graph, j);
      float o = out[j];
      // A node without usable edges gives nothing on and its damped part is dropped, so an
      // isolated lone seed settles at 1 - damping.
      if (o == 0.0f) continue;
      float share = damping * r[j];
      graph.for_each_out_edge(j, [&](const MemoryGraph::EdgeView& e) {
        add(e.target, e.edge.weight * transition_factor(e.edge.kind) * share / o);
      });
      graph.for_each_in_edge(j, [&](const MemoryGraph::EdgeView& e) {
        if (passes_both_ways(e.edge.kind)) add(e.source, e.edge.weight * transition_factor(e.edge.kind) * share / o);
      });
    }
    sort_slots(touched, slots);
    float delta = 0.0f;
    // The union covers slots that lost their relevance as well as those that just gained some.
    for (uint32_t j : merged(holding, touched)) delta += std::abs(r[j] - next[j]);
    // Must precede the copy: slots may be in both lists, and those no longer touched have to fall
    // to 0.
    for (uint32_t j : holding) r[j] = 0.0f;
    for (uint32_t j : touched) {
      r[j] = next[j];
      // Leaves next all zero for the following sweep, where add accumulates into it.
      next[j] = 0.0f;
    }
    holding = std::move(touched);
    if (delta < kResidual) break;
  }

  std::vector<ScoredNode> hits;
  for (uint32_t j : holding) {
    // Inactive nodes are dropped only now, after having passed relevance on.
    if (r[j] >= kResidual && is_active(graph, j)) hits.push_back(ScoredNode{j, r[j]});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::string query_facts_json(const MemoryGraph& graph, std::string_view query, size_t k) {
  std::vector<uint32_t> seeds = seed_node_indices(graph, query, 5);
  // The seeds' own scores are not used: with no weights given, each seed counts 1.
  std::vector<ScoredNode> hits = personalized_pagerank(graph, seeds, {}, k, 0.5f);
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const ScoredNode& hit : hits) {
    const MemoryNode* node = graph.node(hit.index);
    if (!node) continue;
    w.begin_object();
    w.key("body");
    w.string(node->body);
    w.key("confidence");
    w.f64(static_cast<double>(hit.score));
    w.key("subject");
    w.string(node->key);
    w.end_object();
  }
  w.end_array();
  return text;
}

}  // namespace vek::memgine
