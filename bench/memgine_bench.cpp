// The memory engine on graphs of 10,000 and 100,000 facts: the layered context in both modes,
// seed selection, and the personalised PageRank next to a plain power iteration over the same
// graph (dense vectors, every node pushing in every sweep, adjacency laid out once beforehand).
// Memory per fact is reported as counters: what the allocator holds for the engine, and the
// engine's own count of its graph and indexes. Then skill matching over 10,000 skills, and one
// consolidation pass over 100,000 nodes. Run by hand: build/bench/memgine_bench.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vek-base/async/runtime.hpp"
#include "vek-memgine/compaction.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/retrieval.hpp"
#include "vek-memgine/skills.hpp"

namespace {

using namespace vek::memgine;

constexpr const char* kQuery = "how does the deploy pipeline handle database errors in the payment service";

// Facts with ten facts per subject (so each has Related edges to the earlier ones), bodies of
// 8 to 15 words drawn with a skew from a 3,000-word vocabulary, and one constraint in a thousand.
struct Corpus {
  std::unique_ptr<Memgine> engine;
  size_t allocated_bytes = 0;
};

std::vector<std::string> vocabulary() {
  std::vector<std::string> words = {"deploy",  "pipeline", "database", "error",   "payment", "service", "cache",
                                    "login",   "token",    "query",    "config",  "release", "rollback", "queue",
                                    "worker",  "latency",  "timeout",  "retry",   "schema",  "index"};
  std::mt19937 rng(3);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  while (words.size() < 3000) {
    std::string w;
    for (size_t n = 3 + rng() % 7; n > 0; --n) w.push_back(letters[rng() % letters.size()]);
    words.push_back(std::move(w));
  }
  return words;
}

Corpus make_corpus(size_t n) {
  size_t before = mallinfo2().uordblks;
  auto engine = std::make_unique<Memgine>();
  std::vector<std::string> words = vocabulary();
  std::mt19937 rng(11);
  std::exponential_distribution<double> skew(1.0 / 300.0);
  auto word = [&] { return words[std::min<size_t>(words.size() - 1, static_cast<size_t>(skew(rng)))]; };
  for (size_t i = 0; i < n; ++i) {
    FactInput f;
    f.fact_id = fmt::format("py-{}", i);
    f.key = fmt::format("subject-{}", i % std::max<size_t>(1, n / 10));
    for (size_t w = 8 + rng() % 8; w > 0; --w) f.body += (f.body.empty() ? "" : " ") + word();
    f.source_type = "user";
    f.authority = "peer";
    f.ts = vek::now();
    f.is_constraint = i % 1000 == 999;
    engine->ingest_fact(std::move(f));
  }
  return Corpus{std::move(engine), mallinfo2().uordblks - before};
}

Corpus& corpus(size_t n) {
  static std::map<size_t, Corpus> built;
  auto it = built.find(n);
  if (it == built.end()) it = built.emplace(n, make_corpus(n)).first;
  return it->second;
}

void report_memory(benchmark::State& state, const Corpus& c, size_t n) {
  state.counters["alloc_bytes_per_fact"] = static_cast<double>(c.allocated_bytes) / static_cast<double>(n);
  state.counters["counted_bytes_per_fact"] = static_cast<double>(c.engine->memory_bytes()) / static_cast<double>(n);
  state.counters["edges_per_fact"] = static_cast<double>(c.engine->graph.edge_count()) / static_cast<double>(n);
}

void BM_BuildContext(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Corpus& c = corpus(n);
  auto mode = state.range(1) ? ContextMode::full : ContextMode::fast;
  size_t bytes = 0;
  // The draft is the whole build except recording the shown facts, which would change the
  // next iteration's input.
  for (auto _ : state) bytes = c.engine->draft_layered_context(kQuery, std::nullopt, mode).text.size();
  state.counters["context_bytes"] = static_cast<double>(bytes);
  report_memory(state, c, n);
}
BENCHMARK(BM_BuildContext)
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->ArgNames({"facts", "full"})
    ->Unit(benchmark::kMillisecond);

void BM_SelectSeeds(benchmark::State& state) {
  Corpus& c = corpus(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(select_seed_nodes(c.engine->graph, kQuery, 10));
}
BENCHMARK(BM_SelectSeeds)->Arg(10000)->Arg(100000)->ArgName("facts")->Unit(benchmark::kMicrosecond);

// The same personalisation, transitions and stopping rule over adjacency arrays made once.
class PlainPageRank {
 public:
  explicit PlainPageRank(const MemoryGraph& g) : slots_(g.slot_count()) {
    start_.assign(slots_ + 1, 0);
    std::vector<std::vector<std::pair<uint32_t, float>>> adj(slots_);
    out_.assign(slots_, 0.0f);
    for (uint32_t j = 0; j < slots_; ++j) {
      g.for_each_out_edge(j, [&](const MemoryGraph::EdgeView& e) {
        float s = e.edge.weight * transition_factor(e.edge.kind);
        adj[j].emplace_back(e.target, s);
        out_[j] += s;
      });
      g.for_each_in_edge(j, [&](const MemoryGraph::EdgeView& e) {
        if (!passes_both_ways(e.edge.kind)) return;
        float s = e.edge.weight * transition_factor(e.edge.kind);
        adj[j].emplace_back(e.source, s);
        out_[j] += s;
      });
    }
    for (uint32_t j = 0; j < slots_; ++j) {
      start_[j + 1] = start_[j] + adj[j].size();
      for (auto [t, s] : adj[j]) target_.push_back(t), strength_.push_back(s);
    }
  }

  std::vector<ScoredNode> run(const Seeds& seeds, size_t k, float alpha) const {
    std::vector<float> p(slots_, 0.0f);
    float total = 0.0f;
    for (size_t i = 0; i < seeds.indices.size(); ++i) p[seeds.indices[i]] = seeds.scores[i], total += seeds.scores[i];
    bool capped = false;
    for (auto& x : p) {
      if (total > 0) x /= total;
      if (x > 0.4f) x = 0.4f, capped = true;
    }
    if (capped) {
      float sum = 0.0f;
      for (float x : p) sum += x;
      for (auto& x : p) x /= sum;
    }
    std::vector<float> r = p, next(slots_);
    for (int sweep = 0; sweep < 30; ++sweep) {
      for (uint32_t j = 0; j < slots_; ++j) next[j] = (1.0f - alpha) * p[j];
      for (uint32_t j = 0; j < slots_; ++j) {
        if (out_[j] == 0.0f) continue;
        float share = alpha * r[j];
        for (size_t e = start_[j]; e < start_[j + 1]; ++e) next[target_[e]] += strength_[e] * share / out_[j];
      }
      float delta = 0.0f;
      for (uint32_t j = 0; j < slots_; ++j) delta += std::abs(r[j] - next[j]);
      r.swap(next);
      if (delta < 1e-6f) break;
    }
    std::vector<ScoredNode> hits;
    for (uint32_t j = 0; j < slots_; ++j)
      if (r[j] >= 1e-6f) hits.push_back({j, r[j]});
    size_t keep = std::min(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(),
                      [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
    hits.resize(keep);
    return hits;
  }

 private:
  uint32_t slots_;
  std::vector<size_t> start_;
  std::vector<uint32_t> target_;
  std::vector<float> strength_;
  std::vector<float> out_;
};

void BM_PageRank(benchmark::State& state) {
  Corpus& c = corpus(static_cast<size_t>(state.range(0)));
  Seeds seeds = select_seed_nodes(c.engine->graph, kQuery, 5);
  for (auto _ : state) benchmark::DoNotOptimize(personalized_pagerank(c.engine->graph, seeds.indices, seeds.scores, 50, 0.5f));
  state.counters["seeds"] = static_cast<double>(seeds.indices.size());
}
BENCHMARK(BM_PageRank)->Arg(10000)->Arg(100000)->ArgName("facts")->Unit(benchmark::kMicrosecond);

void BM_PlainPowerIteration(benchmark::State& state) {
  Corpus& c = corpus(static_cast<size_t>(state.range(0)));
  Seeds seeds = select_seed_nodes(c.engine->graph, kQuery, 5);
  PlainPageRank plain(c.engine->graph);
  for (auto _ : state) benchmark::DoNotOptimize(plain.run(seeds, 50, 0.5f));
}
BENCHMARK(BM_PlainPowerIteration)->Arg(10000)->Arg(100000)->ArgName("facts")->Unit(benchmark::kMicrosecond);

// 10,000 skills, one in five global and the rest spread over 50 domains, with personas, URL
// patterns and task keywords drawn from small sets, and outcomes reported for a third of them.
std::unique_ptr<Memgine> make_skill_library(size_t n) {
  auto engine = std::make_unique<Memgine>();
  std::vector<std::string> words = vocabulary();
  std::mt19937 rng(5);
  const char* personas[] = {"admin", "shopper", "analyst", "ops", ""};
  const char* urls[] = {"*/login*", "*/checkout*", "*shop.example.com*", "", "*"};
  for (size_t i = 0; i < n; ++i) {
    SkillInput s;
    s.name = fmt::format("skill-{}", i);
    s.code = fmt::format("step('{}'); step('{}')", words[rng() % 200], words[rng() % 200]);
    s.platform = "web";
    s.trigger = {personas[rng() % 5], urls[rng() % 5], {words[rng() % 20], words[rng() % 300]}};
    s.description = fmt::format("{} the {} {}", words[rng() % 300], words[rng() % 300], words[rng() % 300]);
    if (i % 5 != 0) s.scope = vek::records::SkillScope::domain(fmt::format("domain-{}", rng() % 50));
    engine->ingest_skill(std::move(s));
    if (i % 3 == 0) engine->report_outcome(fmt::format("skill-{}", i), rng() % 4 == 0);
  }
  return engine;
}

constexpr const char* kPersona = "admin";
constexpr const char* kUrl = "https://shop.example.com/login?next=/cart";
constexpr const char* kTask = "deploy the payment service";

Memgine& skill_library() {
  static std::unique_ptr<Memgine> engine = make_skill_library(10000);
  return *engine;
}

// What find_skill does under the lock: the ranking and the JSON answer.
void BM_FindSkill(benchmark::State& state) {
  Memgine& engine = skill_library();
  size_t bytes = 0, matches = 0;
  for (auto _ : state) {
    auto ranked = engine.rank_skills(kPersona, kUrl, kTask, 5);
    matches = ranked.size();
    bytes = skill_matches_json(ranked).size();
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FindSkill)->Unit(benchmark::kMillisecond);

// Its parts: the seeds of the request, and reading the usable skills back from their nodes.
void BM_FindSkillSeeds(benchmark::State& state) {
  Memgine& engine = skill_library();
  std::string query = fmt::format("{} {} {}", kPersona, kUrl, kTask);
  for (auto _ : state) benchmark::DoNotOptimize(select_seed_nodes(engine.graph, query, 10));
}
BENCHMARK(BM_FindSkillSeeds)->Unit(benchmark::kMillisecond);

void BM_FindSkillCandidates(benchmark::State& state) {
  Memgine& engine = skill_library();
  for (auto _ : state) benchmark::DoNotOptimize(engine.collect_skill_candidates());
}
BENCHMARK(BM_FindSkillCandidates)->Unit(benchmark::kMillisecond);

// 100,000 nodes with work for every step: the facts of the corpus, one in ten replacing an
// earlier fact of its subject (chains up to three deep), one in a hundred expired, 1,500
// conversation turns (over the compaction threshold), and 1,000 skills in weak domains.
std::unique_ptr<Memgine> make_consolidation_graph() {
  auto engine = std::make_unique<Memgine>();
  std::vector<std::string> words = vocabulary();
  std::mt19937 rng(17);
  auto sentence = [&](size_t n) {
    std::string out;
    for (; n > 0; --n) out += (out.empty() ? "" : " ") + words[rng() % 1000];
    return out;
  };
  const size_t skills = 1000, turns = 1500;
  const size_t facts = 100000 - 2 * skills - turns;
  for (size_t i = 0; i < facts; ++i) {
    FactInput f;
    f.fact_id = fmt::format("f-{}", i);
    f.key = fmt::format("subject-{}", i % 9000);
    f.body = sentence(8 + rng() % 8);
    f.authority = "peer";
    f.ts = vek::now();
    if (i % 10 == 9 && i >= 9000) f.supersedes = fmt::format("f-{}", i - 9000);
    uint32_t index = engine->ingest_fact(std::move(f));
    if (i % 100 == 50) {
      MemoryNode expiring = *engine->graph.node(index);
      engine->remove_node(index);
      expiring.expires = vek::Timestamp{};
      engine->graph.add_node(std::move(expiring));
    }
  }
  for (size_t i = 0; i < turns; ++i) {
    MemoryNode t;
    t.key = "turn";
    t.body = sentence(6 + rng() % 6);
    t.created = vek::Timestamp{} + std::chrono::seconds(1000 + i);
    t.kind = NodeKind::conversation_turn;
    t.layer = MemoryLayer::conversation;
    engine->graph.add_node(std::move(t));
  }
  for (size_t i = 0; i < skills; ++i) {
    engine->ingest_skill(SkillInput{.name = fmt::format("s-{}", i),
                                    .scope = vek::records::SkillScope::domain(fmt::format("d-{}", i % 20))});
    engine->report_outcome(fmt::format("s-{}", i), true);
  }
  return engine;
}

// The pass with everything to do (on a fresh graph each time), and the pass right after it.
void BM_Consolidate(benchmark::State& state) {
  bool again = state.range(0) != 0;
  vek::records::ConsolidationReport report;
  size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = make_consolidation_graph();
    nodes = engine->graph.node_count();
    if (again) vek::async::block_on(engine->consolidate());
    state.ResumeTiming();
    report = vek::async::block_on(engine->consolidate());
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["expired"] = static_cast<double>(report.expired_pruned);
  state.counters["superseded_gc"] = static_cast<double>(report.superseded_gc);
  state.counters["turns_compacted"] = static_cast<double>(report.turns_compacted);
  state.counters["total_nodes"] = static_cast<double>(report.total_nodes);
}
BENCHMARK(BM_Consolidate)->Arg(0)->Arg(1)->ArgName("again")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
