// Dependency levels and verification of large proposals, reading proposal text, and state store
// reads and writes. Run by hand: build/bench/ir_bench. The 100,000-action cases should cost about
// ten times the 10,000-action ones (linear in actions plus dependencies). From 32,768 actions the
// records are read on up to 8 threads, as many as the process may use: pin the run with
// `taskset -c 0-7` or `taskset -c 0,1` to see each.
//
// Instructions per action of reading: `valgrind --tool=callgrind --collect-atstart=no
// build/bench/ir_bench --read-instructions N` reads (and frees) N proposals of 1,000 state writes
// with the count switched on around them only; divide the summary by N * 1,000. Likewise
// `--pass-instructions levels|verify N ACTIONS` counts N runs of the dependency levels or of
// verification over the proposal of that many actions the cases above use.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vek-ir/action.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/state_store.hpp"
#include "vek-verify/verifier.hpp"

namespace {

using vek::ir::Action;
using vek::ir::ActionType;
using vek::json::Value;

// A mix of writes, dependent reads, distinct tool calls and guarded assertions over n / 8 keys,
// so every key has two writers and the dependency chains stay short.
vek::ir::ActionProposal make_proposal(size_t n) {
  vek::ir::ActionProposal p;
  p.id = "bench";
  size_t keys = std::max<size_t>(1, n / 8);
  p.actions.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Action a;
    a.id = "a" + std::to_string(i);
    std::string key = "k" + std::to_string((i / 4) % keys);
    switch (i % 4) {
      case 0:
        a.type = ActionType::state_write;
        a.parameters["key"] = Value(key);
        a.parameters["value"] = Value(static_cast<uint64_t>(i));
        break;
      case 1:
        a.type = ActionType::state_read;
        a.parameters["key"] = Value(key);
        a.state_dependencies = {key};
        break;
      case 2:
        a.type = ActionType::tool_call;
        a.tool = "tool" + std::to_string(i % 7);
        a.parameters["i"] = Value(static_cast<uint64_t>(i));
        break;
      default:
        a.type = ActionType::assertion;
        a.preconditions = {{key, "exists", Value(), ""}};
        break;
    }
    p.actions.push_back(std::move(a));
  }
  return p;
}

void BM_ExecutionLevels(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vek::ir::execution_levels(p.actions));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecutionLevels)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  vek::verify::ToolNames names;
  for (int t = 0; t < 7; ++t) names.insert("tool" + std::to_string(t));
  for (auto _ : state) benchmark::DoNotOptimize(vek::verify::verify_proposal(p, {}, &names, 30));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Verify)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_StateSet(benchmark::State& state) {
  vek::ir::StateStore store;
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("key" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.set(keys[i & 1023], Value(static_cast<uint64_t>(i)), "bench"));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateSet);

void BM_StateGet(benchmark::State& state) {
  vek::ir::StateStore store;
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) {
    keys.push_back("key" + std::to_string(i));
    store.set(keys.back(), Value::object({{"n", i}, {"s", "text"}}), "bench");
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.get(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateGet);

void BM_StateSnapshot(benchmark::State& state) {
  vek::ir::StateStore store;
  for (int i = 0; i < 1024; ++i) store.set("key" + std::to_string(i), Value(i), "bench");
  for (auto _ : state) benchmark::DoNotOptimize(store.snapshot());
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_StateSnapshot);

}  // namespace


namespace {
// Only reads each action's key and dependencies: the floor set by memory, to compare the two
// sizes against (the 10,000-action proposal fits in cache, the 100,000 one does not).
void BM_ScanActions(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t s = 0;
    for (const auto& a : p.actions) {
      if (auto k = a.key_param()) s += k->size();
      for (const auto& d : a.state_dependencies) s += d.size();
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScanActions)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The cases above run the same proposal again and again, so a 10,000-action one stays in cache
// across iterations while a 100,000-action one comes from memory each time. These variants
// push the proposal out of cache before every (timed) run, so both sizes start cold.
void evict_caches() {
  static std::vector<uint64_t> junk(64 << 20 >> 3);  // 64 MB, beyond any last-level cache here
  for (size_t i = 0; i < junk.size(); i += 8) junk[i] += i;
  benchmark::ClobberMemory();
}

void BM_ExecutionLevelsCold(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    evict_caches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(vek::ir::execution_levels(p.actions));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecutionLevelsCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_VerifyCold(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  vek::verify::ToolNames names;
  for (int t = 0; t < 7; ++t) names.insert("tool" + std::to_string(t));
  for (auto _ : state) {
    state.PauseTiming();
    evict_caches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(vek::verify::verify_proposal(p, {}, &names, 30));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ScanActionsCold(benchmark::State& state) {
  auto p = make_proposal(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    evict_caches();
    state.ResumeTiming();
    size_t s = 0;
    for (const auto& a : p.actions) {
      if (auto k = a.key_param()) s += k->size();
      for (const auto& d : a.state_dependencies) s += d.size();
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScanActionsCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The text a Python caller hands over for n state writes (its json.dumps spacing).
std::string state_writes_text(size_t n) {
  std::string text = R"({"id": "bench", "actions": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ", ";
    text += fmt::format(
        R"({{"id": "w{0}", "type": "state_write", "parameters": {{"key": "k{0}", "value": {0}}}, )"
        R"("failure_behavior": "skip"}})",
        i);
  }
  return text + "]}";
}

// Reading and freeing the proposal: items per second are actions per second.
void BM_ReadProposal(benchmark::State& state) {
  const std::string text = state_writes_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto p = vek::ir::read_proposal(text);
    if (!p) state.SkipWithError(p.error().text().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadProposal)->Arg(1000)->Unit(benchmark::kMicrosecond);

void count_read_instructions(int rounds) {
  const std::string text = state_writes_text(1000);
  for (int i = 0; i < rounds; ++i) {
    CALLGRIND_TOGGLE_COLLECT;
    {
      auto p = vek::ir::read_proposal(text);
      benchmark::DoNotOptimize(p);
    }
    CALLGRIND_TOGGLE_COLLECT;
  }
}

void count_pass_instructions(std::string_view pass, int rounds, size_t actions) {
  const auto p = make_proposal(actions);
  vek::verify::ToolNames names;
  for (int t = 0; t < 7; ++t) names.insert("tool" + std::to_string(t));
  for (int i = 0; i < rounds; ++i) {
    CALLGRIND_TOGGLE_COLLECT;
    if (pass == "levels") {
      benchmark::DoNotOptimize(vek::ir::execution_levels(p.actions));
    } else {
      benchmark::DoNotOptimize(vek::verify::verify_proposal(p, {}, &names, 30));
    }
    CALLGRIND_TOGGLE_COLLECT;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read-instructions") == 0) {
    count_read_instructions(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--pass-instructions") == 0) {
    count_pass_instructions(argv[2], std::atoi(argv[3]), static_cast<size_t>(std::atoll(argv[4])));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
