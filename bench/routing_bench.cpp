// One routing decision over the built-in catalog plus 100 registered models (all candidates,
// half with outcome profiles): on a 100-byte prompt, and on a prompt carrying a 20 KB fenced
// code block, whose classification parses the block (tagged, untagged, and a log that no
// grammar reads as code: without declaration words no parse runs, with some the grammars that
// read them do). Classification alone is measured beside.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/single_thread.hpp"
#include "records/model.hpp"
#include "vek-inference/adaptive_router.hpp"
#include "vek-inference/prompt_task.hpp"

namespace {

using namespace vek::inference;
namespace fs = std::filesystem;

struct World {
  ModelRegistry registry;
  OutcomeTracker tracker;
  AdaptiveRouter router{HardwareProfile::detect(), RouterConfig{}};

  World() : registry(ModelRegistry::load(fs::temp_directory_path() / "vek-routing-bench" / "models")) {
    setenv("VEK_BENCH_KEY", "k", 1);
    for (int i = 0; i < 100; ++i) {
      vek::records::ModelSchema s;
      s.id = fmt::format("acme/model-{:03}:latest", i);
      s.name = fmt::format("Acme-{:03}", i);
      s.provider = "acme";
      s.family = "acme";
      using C = vek::records::ModelCapability;
      s.capabilities = {C::generate, C::code, C::reasoning, C::tool_use};
      s.context_length = 32768 << (i % 3);
      s.performance.latency_p50_ms = 300 + 10 * i;
      s.cost.output_per_mtok = 0.5 * i;
      vek::records::ModelSource::RemoteApi r;
      r.endpoint = "http://127.0.0.1:9";
      r.api_key_env = "VEK_BENCH_KEY";
      s.source.kind = r;
      registry.register_schema(s);
      if (i % 2 == 0) {
        auto id = tracker.begin(s.id, vek::records::TaskKind::generate, "bench");
        tracker.record_success(id, 400 + i, 10, 100);
      }
    }
  }
};

World& world() {
  static World w;
  return w;
}

std::string plain_prompt() {
  std::string p = "Summarise the attached meeting notes in three short bullet points for the team, please.";
  p.resize(100, ' ');
  return p;
}

std::string python_code() {
  std::string code;
  for (int i = 0; code.size() < 20000; ++i)
    code += fmt::format("def handler_{0}(request, limit={0}):\n    total = 0\n    for item in request.items:\n"
                        "        total += item.size * {0}\n    return min(total, limit)\n\n",
                        i);
  return code;
}

std::string fenced_prompt(std::string_view tag) { return "Why is this slow?\n```" + std::string(tag) + "\n" + python_code() + "```\n"; }

// A fenced block that no grammar reads as declarations, nor holds a word that starts one.
std::string fenced_log_prompt() {
  std::string log;
  for (int i = 0; log.size() < 20000; ++i)
    log += fmt::format("2024-05-01 12:{:02}:{:02} worker {} finished job {} in {} ms\n", i % 60, i % 57, i % 8, i, 3 * i);
  return "What happened here?\n```\n" + log + "```\n";
}

// The same kind of log whose lines hold words that start declarations ("type", "class"): the
// grammars that read them run, and find nothing.
std::string fenced_log_with_keywords_prompt() {
  std::string log;
  for (int i = 0; log.size() < 20000; ++i)
    log += fmt::format("2024-05-01 12:{:02}:{:02} worker {} finished job {} of type batch, class {}, in {} ms\n", i % 60,
                       i % 57, i % 8, i, i % 3, 3 * i);
  return "What happened here?\n```\n" + log + "```\n";
}

void BM_Route(benchmark::State& state, const std::string& prompt) {
  World& w = world();
  for (auto _ : state) {
    auto d = w.router.route_prompt(prompt, w.registry, w.tracker);
    benchmark::DoNotOptimize(d);
  }
  state.counters["models"] = static_cast<double>(w.registry.size());
}

void BM_Classify(benchmark::State& state, const std::string& prompt) {
  for (auto _ : state) benchmark::DoNotOptimize(classify_task(prompt));
}

BENCHMARK_CAPTURE(BM_Route, plain_100B, plain_prompt())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Route, fenced_20KB, fenced_prompt("python"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Route, fenced_20KB_untagged, fenced_prompt(""))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Route, fenced_20KB_no_code, fenced_log_prompt())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Route, fenced_20KB_no_code_keywords, fenced_log_with_keywords_prompt())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Classify, plain_100B, plain_prompt())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Classify, fenced_20KB, fenced_prompt("python"))->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vek::bench::run_single_threaded(argc, argv); }
