// Seed selection and personalised PageRank: the worked cases, and the indexed and sparse forms
// against plain transcriptions of their definitions on random graphs with removals.
#include "vek-memgine/retrieval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include <fmt/format.h>

#include "vek-memgine/detail/relevance.hpp"
#include "vek-memgine/engine.hpp"

namespace vek::memgine {
namespace {

// Checks both retrieval stages in two ways: small graphs whose scores can be worked out by hand,
// and random graphs on which the fast code must equal a slow scan. The plain functions visit each
// slot and rebuild keywords and strengths from the nodes, sharing only the basic helpers with the
// code under test. Scores are mostly compared exactly, so the plain forms repeat the same float
// operations in the same order; changing the arithmetic on one side alone can break the random
// tests. Slots are handed out from 0 in a fresh graph, which the literal indices in the tests rely
// on.
uint32_t add(MemoryGraph& g, std::string key, std::string body, NodeKind kind = NodeKind::fact) {
  MemoryNode n;
  n.key = std::move(key);
  n.body = std::move(body);
  n.kind = kind;
  n.content_type = detect_content_type(n.body);
  return g.add_node(std::move(n));
}

// The weight defaults to 1, so in the small graphs the shares depend on the kind's factor alone.
void link(MemoryGraph& g, uint32_t from, uint32_t to, EdgeKind kind, float weight = 1.0f) {
  g.add_edge(from, to, MemoryEdge{now(), weight, kind});
}

// ---- plain transcriptions ----

Seeds plain_seeds(const MemoryGraph& g, std::string_view query, size_t k) {
  // Works without the index: one scan counts in how many active nodes each keyword occurs, a
  // second scores each active node against the query.
  TermSet terms = query_terms(query);
  if (terms.empty()) return {};
  float n = static_cast<float>(std::max<size_t>(1, g.node_count()));
  // Key and body are lowercased together, so words of the key count as matches too.
  auto text_of = [](const MemoryNode& node) { return unicode_lower(fmt::format("{} {}", node.key, node.body)); };
  std::map<std::string, size_t> df;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    const MemoryNode* node = g.node(i);
    if (!node || is_inactive(node->kind)) continue;
    for (const auto& w : keyword_set(text_of(*node), node->content_type)) ++df[w];
  }
  std::vector<std::pair<float, uint32_t>> candidates;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    const MemoryNode* node = g.node(i);
    if (!node || is_inactive(node->kind)) continue;
    std::string text = text_of(*node);
    TermSet keys = keyword_set(text, node->content_type);
    TermSet stems;
    for (const auto& x : keys) stems.push_back(stem_term(x));
    // Stems come out in the order of their keywords, which need not be their own order, so they
    // are sorted before the lookups.
    std::sort(stems.begin(), stems.end());
    float total = 0.0f;
    float best = 0.0f;
    for (const auto& t : terms) {
      auto d = df.find(t);
      float w = d == df.end() ? 1.0f : std::max(std::log(n / (static_cast<float>(d->second) + 1.0f)), 0.1f);
      best += 3.0f * w;
      // The order of these branches is the ranking of match strengths: the first that holds
      // decides, as the highest Match does in the indexed form.
      if (contains(keys, t)) {
        total += 3.0f * w;
      } else if (contains(stems, stem_term(t))) {
        total += 2.0f * w;
      } else {
        bool related = false;
        for (const auto& r : related_terms(t)) related = related || contains(keys, r) || contains(stems, stem_term(r));
        if (related) {
          total += 1.5f * w;
        } else if (text.find(t) != std::string::npos) {
          total += 1.0f * w;
        }
      }
    }
    float score = total / best;
    if (best > 0 && score > 0) candidates.emplace_back(score, i);
  }
  // Candidates were gathered by ascending slot, so a stable sort leaves equal scores in that
  // order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Seeds out;
  for (size_t i = 0; i < candidates.size() && i < k; ++i) {
    out.indices.push_back(candidates[i].second);
    out.scores.push_back(candidates[i].first);
  }
  return out;
}

std::vector<ScoredNode> plain_pagerank(const MemoryGraph& g, const std::vector<uint32_t>& seeds,
                                       const std::vector<float>& weights, size_t k, float alpha) {
  // Keeps a dense vector with one entry per live node and visits all of them in each round, where
  // the fast form follows only the slots that hold relevance.
  if (seeds.empty() || g.node_count() == 0) return {};
  std::vector<uint32_t> live;
  std::map<uint32_t, size_t> pos;
  for (uint32_t i = 0; i < g.slot_count(); ++i)
    if (g.is_live(i)) pos[i] = live.size(), live.push_back(i);
  size_t u = live.size();
  std::vector<float> p(u, 0.0f);
  float total = 0.0f;
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (!g.is_live(seeds[i])) continue;
    float w = i < weights.size() ? weights[i] : 1.0f;
    // Repeated seeds overwrite their entry but add to total each time, as in the fast form.
    p[pos[seeds[i]]] = w;
    total += w;
  }
  if (total > 0)
    for (auto& x : p) x /= total;
  bool capped = false;
  for (auto& x : p)
    if (x > 0.4f) x = 0.4f, capped = true;
  if (capped) {
    float sum = 0.0f;
    for (float x : p) sum += x;
    if (sum > 0)
      for (auto& x : p) x /= sum;
  }
  std::vector<float> out(u, 0.0f);
  for (size_t j = 0; j < u; ++j) {
    g.for_each_out_edge(live[j], [&](const MemoryGraph::EdgeView& e) { out[j] += e.edge.weight * transition_factor(e.edge.kind); });
    g.for_each_in_edge(live[j], [&](const MemoryGraph::EdgeView& e) {
      if (passes_both_ways(e.edge.kind)) out[j] += e.edge.weight * transition_factor(e.edge.kind);
    });
  }
  std::vector<float> r = p;
  for (int it = 0; it < 30; ++it) {
    std::vector<float> nw(u);
    // The restart share goes in before any edge share, the order in which the sparse sweep also
    // adds them.
    for (size_t j = 0; j < u; ++j) nw[j] = (1.0f - alpha) * p[j];
    for (size_t j = 0; j < u; ++j) {
      if (r[j] < 1e-6f || out[j] == 0.0f) continue;
      g.for_each_out_edge(live[j], [&](const MemoryGraph::EdgeView& e) {
        // The parentheses keep the rounding equal to the fast form, which computes damping * r[j]
        // once as share.
        nw[pos[e.target]] += e.edge.weight * transition_factor(e.edge.kind) * (alpha * r[j]) / out[j];
      });
      g.for_each_in_edge(live[j], [&](const MemoryGraph::EdgeView& e) {
        if (passes_both_ways(e.edge.kind))
          nw[pos[e.source]] += e.edge.weight * transition_factor(e.edge.kind) * (alpha * r[j]) / out[j];
      });
    }
    float delta = 0.0f;
    for (size_t j = 0; j < u; ++j) delta += std::abs(r[j] - nw[j]);
    r = nw;
    if (delta < 1e-6f) break;
  }
  std::vector<ScoredNode> hits;
  for (size_t j = 0; j < u; ++j)
    if (!is_inactive(g.node(live[j])->kind) && r[j] >= 1e-6f) hits.push_back({live[j], r[j]});
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// ---- worked cases ----

TEST(SeedSelection, WeightsFollowDocumentFrequency) {
  MemoryGraph g;
  for (int i = 0; i < 10; ++i) add(g, "n", i < 4 ? "alpha beta" : "beta");
  // "alpha" in 4 of 10 nodes weighs ln(10 / 5); "zeta" is no keyword and weighs 1.
  Seeds s = select_seed_nodes(g, "alpha zeta", 10);
  // Nodes 0 to 3 match one of two terms, so each scores 3w / (3w + 3), about 0.41 with w = 0.69.
  float w = std::log(10.0f / 5.0f);
  ASSERT_EQ(s.indices, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(s.scores[0], (3.0f * w) / (3.0f * w + 3.0f * 1.0f));
  // "beta" in every node falls to 0.1; with a second, rare term the common one counts for little.
  Seeds b = select_seed_nodes(g, "beta alpha", 10);
  // Nodes 0 to 3 match both terms, the other six only "beta", yet the floor still makes those six
  // candidates.
  EXPECT_EQ(b.indices.size(), 10u);
  // The last hit earns 0.3 out of about 2.38, roughly 0.13.
  EXPECT_EQ(b.scores[9], (3.0f * 0.1f) / (3.0f * w + 3.0f * 0.1f));
}

TEST(SeedSelection, MatchStrengths) {
  MemoryGraph g;
  // The queries with checked scores have a single term, so its weight cancels and the score is the
  // match factor over 3: 1/3 for a substring, 1/2 for a related word, 2/3 for a stem.
  add(g, "a", "configuration loaded");
  add(g, "b", "an exception occurred");
  add(g, "c", "settings changed");
  add(g, "d", "nothing here");
  EXPECT_EQ(select_seed_nodes(g, "conf", 5).scores, (std::vector<float>{1.0f / 3.0f}));     // inside a word
  EXPECT_EQ(select_seed_nodes(g, "error", 5).indices, (std::vector<uint32_t>{1}));        // related group
  EXPECT_EQ(select_seed_nodes(g, "error", 5).scores, (std::vector<float>{0.5f}));
  EXPECT_EQ(select_seed_nodes(g, "loading", 5).scores, (std::vector<float>{2.0f / 3.0f}));  // by stem
  // A related word beats a plain substring: "configuration" is in the group of "setting".
  EXPECT_EQ(select_seed_nodes(g, "setting", 5).indices, (std::vector<uint32_t>{0, 2}));
  // Node 0 earns 1.5 of 3 through the related group; node 2 earns 1 of 3, since "settings" counts
  // here merely as containing "setting".
  EXPECT_EQ(select_seed_nodes(g, "setting", 5).scores, (std::vector<float>{0.5f, 1.0f / 3.0f}));
  // A query of separators alone yields no terms, so nothing is searched.
  EXPECT_TRUE(select_seed_nodes(g, " ,-./:_", 5).indices.empty());
  // Inactive nodes are never seeds; equal scores keep ascending index.
  g.set_kind(0, NodeKind::superseded);
  add(g, "e", "configuration again");
  // Node 0 still holds the word but is superseded now, which leaves the new node in slot 4.
  EXPECT_EQ(select_seed_nodes(g, "configuration", 5).indices, (std::vector<uint32_t>{4}));
  // Nodes 2 and 3 each hold one of the two words, both equally rare, so they tie at one half.
  EXPECT_EQ(select_seed_nodes(g, "changed here", 5).indices, (std::vector<uint32_t>{2, 3}));
}

TEST(PersonalizedPageRank, PersonalisationCapAndIsolatedSeeds) {
  MemoryGraph g;
  for (int i = 0; i < 4; ++i) add(g, "n", "x");
  std::vector<uint32_t> one{2};
  // The lone seed is normalised to 1, capped to 0.4 and normalised back to 1. With no edges it
  // then keeps only the restart share, 1 - 0.5.
  EXPECT_EQ(personalized_pagerank(g, one, {}, 5, 0.5f), (std::vector<ScoredNode>{{2, 0.5f}}));
  std::vector<uint32_t> three{0, 1, 3};
  std::vector<float> w{0.6f, 0.3f, 0.1f};
  auto hits = personalized_pagerank(g, three, w, 5, 0.5f);
  ASSERT_EQ(hits.size(), 3u);
  // 0.5, 0.375 and 0.125 after the cap, up to the rounding of the sums; half of it stays.
  EXPECT_EQ(hits[0].index, 0u);
  EXPECT_EQ(hits[1].index, 1u);
  EXPECT_EQ(hits[2].index, 3u);
  EXPECT_FLOAT_EQ(hits[0].score, 0.5f * 0.5f);
  EXPECT_FLOAT_EQ(hits[1].score, 0.5f * 0.375f);
  EXPECT_FLOAT_EQ(hits[2].score, 0.5f * 0.125f);
  EXPECT_TRUE(personalized_pagerank(g, {}, {}, 5, 0.5f).empty());
  // A k of 0 cuts the ranked list to nothing, even though the seed scores.
  EXPECT_TRUE(personalized_pagerank(g, one, {}, 0, 0.5f).empty());
  // The graph has slots 0 to 3, so slot 9 is not live; the seed is skipped and no relevance enters
  // the walk.
  std::vector<uint32_t> vacant{9};
  EXPECT_TRUE(personalized_pagerank(g, vacant, {}, 5, 0.5f).empty());
}

TEST(PersonalizedPageRank, EdgeDirectionsAndInactiveNodes) {
  MemoryGraph g;
  uint32_t a = add(g, "a", "x");
  uint32_t old = add(g, "old", "x", NodeKind::superseded);
  uint32_t c = add(g, "c", "x");
  // The walk settles near 1/2 for a, 1/3 for old and 1/6 for c: a gives its damped half to old,
  // which trades with c over the two-way edge.
  link(g, a, old, EdgeKind::supersedes);
  link(g, old, c, EdgeKind::depends_on);
  // The superseded node passes relevance on but is never a hit.
  std::vector<uint32_t> seed_a{a};
  auto hits = personalized_pagerank(g, seed_a, {}, 10, 0.5f);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, a);
  EXPECT_EQ(hits[1].index, c);
  // Supersedes is one way: nothing flows from the old node back to its replacement.
  std::vector<uint32_t> seed_old{old};
  // Here old and c settle near 2/3 and 1/3; only c is reported, because old is inactive and a is
  // never reached.
  hits = personalized_pagerank(g, seed_old, {}, 10, 0.5f);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, c);

  MemoryGraph t;
  uint32_t skill = add(t, "s", "x", NodeKind::skill);
  uint32_t trigger = add(t, "t", "x");
  link(t, skill, trigger, EdgeKind::triggers);
  std::vector<uint32_t> seed_t{trigger};
  hits = personalized_pagerank(t, seed_t, {}, 10, 0.5f);
  ASSERT_EQ(hits.size(), 2u);
  // The edge runs from skill to trigger, so the skill can only be reached from this seed against
  // the edge's direction.
  EXPECT_EQ(hits[1].index, skill);  // Triggers passes both ways
}

TEST(PersonalizedPageRank, EqualScoresComeInAscendingIndex) {
  MemoryGraph g;
  uint32_t hub = add(g, "h", "x");
  uint32_t l = add(g, "l", "x");
  uint32_t r = add(g, "r", "x");
  // The edge to r is added before the one to l, so a result in order of insertion would fail the
  // check. Each neighbour gets half of what the hub gives and settles near 1/6.
  link(g, hub, r, EdgeKind::related);
  link(g, hub, l, EdgeKind::related);
  std::vector<uint32_t> seed{hub};
  auto hits = personalized_pagerank(g, seed, {}, 10, 0.5f);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1].score, hits[2].score);
  EXPECT_EQ(hits[1].index, l);
  EXPECT_EQ(hits[2].index, r);
}

TEST(QueryFacts, HitsAsJsonWithWidenedScores) {
  Memgine m;
  FactInput f;
  f.fact_id = "py-0";
  f.key = "db";
  f.body = "postgres 16";
  f.authority = "peer";
  m.ingest_fact(f);
  // A single fact has no edges, so it keeps just the restart share of one half.
  EXPECT_EQ(query_facts_json(m.graph, "postgres", 5), R"([{"body":"postgres 16","confidence":0.5,"subject":"db"}])");
  EXPECT_EQ(query_facts_json(m.graph, "postgres", 0), "[]");
  // Dots alone give no terms, hence no seeds and an empty array.
  EXPECT_EQ(query_facts_json(m.graph, "...", 5), "[]");
  f.fact_id = "py-1";
  f.body = "port 5432";
  m.ingest_fact(f);  // related to the first by key
  // Both are seeds ("db" is related to "postgres"): half each, kept by the symmetric edge.
  EXPECT_EQ(query_facts_json(m.graph, "postgres", 5),
            R"([{"body":"postgres 16","confidence":0.5,"subject":"db"},{"body":"port 5432","confidence":0.5,"subject":"db"}])");
  // One seed: it keeps 1/2 + 1/6 and gives its neighbour 1/3 (0.30000001 in 32 bits shows the widening).
  f.key = "host";
  f.fact_id = "py-2";
  f.body = "alpha";
  m.ingest_fact(f);
  f.fact_id = "py-3";
  f.body = "beta";
  m.ingest_fact(f);
  // Slot 2 is the "alpha" fact, the third one ingested. The expected text is built from this
  // direct run, so the digits need not be written out by hand.
  std::vector<uint32_t> seed{2};
  auto hits = personalized_pagerank(m.graph, seed, {}, 5, 0.5f);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(query_facts_json(m.graph, "alpha", 5),
            fmt::format(R"([{{"body":"alpha","confidence":{},"subject":"host"}},{{"body":"beta","confidence":{},"subject":"host"}}])",
                        json::format_f64(hits[0].score), json::format_f64(hits[1].score)));
  EXPECT_EQ(json::format_f64(0.3f), "0.30000001192092896");
}

// ---- the fast forms against the plain ones ----

class RandomGraph {
 public:
  // A fixed seed makes the engine repeat its sequence, so a failing case comes back on the next
  // run.
  explicit RandomGraph(uint32_t seed) : rng_(seed) {}

  std::string text(int words) {
    // The words mix inflected forms, related groups, upper and lower case, non-ASCII letters, and
    // separators inside a word, so that lowercasing, splitting, stemming and related lookups all
    // come into play.
    static const std::vector<std::string> vocab = {
        "error",  "errors", "exception", "config", "configuration", "settings", "db",     "database", "query",
        "login",  "token",  "running",   "run",    "invoke",        "parse",    "format", "memory",   "cache",
        "alpha",  "beta",   "gamma",     "Gamma",  "src/lib.rs",    "fn",       "let",    "impl",     "def",
        "x",      "ab",     "ÉTÉ",       "ΟΔΟΣ",   "api-gateway",   "v2",       "user_id", "{",       "}",
        "nb\u00A0sp", "tab\tin"};
    std::string out;
    for (int i = 0; i < words; ++i) out += (i ? " " : "") + vocab[rng_() % vocab.size()];
    return out;
  }
  // Gives 0 to n - 1; n must not be 0.
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  void grow(MemoryGraph& g, int nodes) {
    for (int i = 0; i < nodes; ++i) {
      // About one node in eight is superseded, and one in ten of the others a skill.
      NodeKind kind = pick(8) == 0 ? NodeKind::superseded : pick(10) == 0 ? NodeKind::skill : NodeKind::fact;
      // About one body in six looks like code, so that content detection has something to tell
      // apart from prose.
      std::string body = pick(6) == 0 ? "fn main() { let mut x = " + text(3) + "; }" : text(1 + static_cast<int>(pick(8)));
      add(g, text(1), body, kind);
    }
    // Collected from the whole graph, so on a second call new edges also join old nodes to new
    // ones. Both ends are drawn freely, which allows self-loops and parallel edges.
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < g.slot_count(); ++i)
      if (g.is_live(i)) live.push_back(i);
    for (int e = 0; e < nodes * 2; ++e) {
      auto kind = static_cast<EdgeKind>(pick(9));
      // Weights run from 0.1 to 1.0 in steps of 0.1.
      link(g, live[pick(live.size())], live[pick(live.size())], kind, 0.1f * static_cast<float>(1 + pick(10)));
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RetrievalIndex, SeedsAndOverlapMatchTheirDefinitionsThroughRemovals) {
  RandomGraph rnd(7);
  MemoryGraph g;
  rnd.grow(g, 1500);
  // Enough removals to sweep the index's lists and texts, then new nodes in the freed slots.
  for (uint32_t i = 0; i < g.slot_count(); ++i)
    if (rnd.pick(3) != 0) g.remove_node(i);
  // About two thirds of the 1500 nodes are gone by now, so the 600 new ones fit into the freed
  // slots.
  rnd.grow(g, 600);
  // Changing bodies in place checks that the index drops a node's old words and takes in the new
  // ones.
  for (uint32_t i = 0; i < g.slot_count(); i += 7) g.set_body(i, rnd.text(4));
  std::vector<uint32_t> facts;
  for (uint32_t i = 0; i < g.slot_count(); ++i)
    if (g.is_live(i) && g.node(i)->kind == NodeKind::fact) facts.push_back(i);

  // Queries run from one to four words, ten of each length.
  for (int q = 0; q < 40; ++q) {
    std::string query = rnd.text(1 + q % 4);
    Seeds fast = select_seed_nodes(g, query, 10);
    Seeds plain = plain_seeds(g, query, 10);
    EXPECT_EQ(fast.indices, plain.indices) << query;
    EXPECT_EQ(fast.scores, plain.scores) << query;
    // Empty seeds leave the keyword overlap as the only part compared here.
    std::vector<float> scores = score_fact_candidates(g, query, Seeds{}, facts);
    for (size_t i = 0; i < facts.size(); ++i) {
      const MemoryNode& n = *g.node(facts[i]);
      ASSERT_EQ(scores[i], keyword_overlap(query, n.key, n.body)) << query << " / " << n.key << " " << n.body;
    }
  }
}

TEST(PersonalizedPageRank, SparseSweepsMatchThePlainLoop) {
  RandomGraph rnd(11);
  MemoryGraph g;
  rnd.grow(g, 800);
  for (uint32_t i = 0; i < g.slot_count(); i += 5) g.remove_node(i);
  for (int q = 0; q < 30; ++q) {
    std::vector<uint32_t> seeds;
    std::vector<float> weights;
    for (int s = 0; s < 1 + q % 6; ++s) {
      // Drawn from all slots, a fifth of which were just vacated, so some seeds are not live; a
      // slot may also be drawn twice.
      seeds.push_back(rnd.pick(g.slot_count()));
      weights.push_back(0.1f * static_cast<float>(1 + rnd.pick(9)));
    }
    // Every third query has weights for only half of its seeds, so the rest fall back to 1; a
    // single seed is left with none.
    if (q % 3 == 0) weights.resize(weights.size() / 2);
    EXPECT_EQ(personalized_pagerank(g, seeds, weights, 50, 0.5f), plain_pagerank(g, seeds, weights, 50, 0.5f)) << q;
  }
}

}  // namespace
}  // namespace vek::memgine
