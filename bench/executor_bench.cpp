// The executor's own cost per action, without Python: proposals of 1,000 state writes (one
// concurrent level, or one action at a time) and of 1,000 tool calls answered by a C++ callback
// that does nothing, through `execute`, the entry Python's `execute_proposal` takes. Items per
// second are actions per second.
//
// `BM_StateWritesFromText` and the phases beside it take the road of Python's `execute_proposal`
// whole: the proposal's text read, executed, its result written as text, and both freed.
//
// Instructions per action: `bench/executor_instructions.sh` runs this program under callgrind
// with `--instructions N [tools|text]`, which executes N proposals of 1,000 state writes (or tool
// calls, or state writes from text to text) with the count switched on around the proposals only.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vek-base/async/asio.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/replan.hpp"
#include "vek-ir/result.hpp"

namespace {

using namespace vek;

struct NullTool : engine::ToolCallback {
  boost::asio::awaitable<std::expected<json::Value, std::string>> call(std::string, json::Value) override {
    co_return json::Value();
  }
};

ir::ActionProposal writes(size_t n, ir::FailureBehavior behavior) {
  ir::ActionProposal p;
  p.id = "bench";
  for (size_t i = 0; i < n; ++i) {
    ir::Action a;
    a.id = "w" + std::to_string(i);
    a.type = ir::ActionType::state_write;
    a.parameters = {{"key", "k" + std::to_string(i)}, {"value", i}};
    a.failure_behavior = behavior;
    p.actions.push_back(std::move(a));
  }
  return p;
}

ir::ActionProposal calls(size_t n) {
  ir::ActionProposal p;
  p.id = "bench";
  for (size_t i = 0; i < n; ++i) {
    ir::Action a;
    a.id = "c" + std::to_string(i);
    a.tool = "noop";
    a.parameters = {{"i", i}};
    a.failure_behavior = ir::FailureBehavior::skip;
    p.actions.push_back(std::move(a));
  }
  return p;
}

// `n` writes of distinct keys, then an assertion that fails and aborts: the rollback takes the n
// writes back. Its cost should grow linearly with n.
ir::ActionProposal aborted_writes(size_t n) {
  ir::ActionProposal p = writes(n, ir::FailureBehavior::skip);
  ir::Action check;
  check.id = "check";
  check.type = ir::ActionType::assertion;
  check.parameters = {{"key", "k0"}, {"expected", "never"}};
  check.state_dependencies = {"k0"};
  p.actions.push_back(std::move(check));
  return p;
}

// The text a Python caller hands over for n state writes (its json.dumps spacing).
std::string writes_text(size_t n) {
  std::string text = R"({"id": "bench", "actions": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ", ";
    const std::string k = std::to_string(i);
    text += R"({"id": "w)" + k + R"(", "type": "state_write", "parameters": {"key": "k)" + k + R"(", "value": )" + k +
            R"(}, "failure_behavior": "skip"})";
  }
  return text + "]}";
}

std::unique_ptr<engine::Runtime> fresh_runtime() {
  auto rt = std::make_unique<engine::Runtime>();
  rt->tool_callback.without_lock() = std::make_shared<NullTool>();
  async::block_on(engine::register_tool(*rt, "noop"));
  return rt;
}

// Read, executed, written: the result's text.
std::string execute_text(engine::Runtime& rt, const std::string& text) {
  auto p = ir::read_proposal(text);
  if (!p) std::abort();
  return ir::serialize_execution_result(async::block_on(engine::execute(rt, *p)));
}

void run(benchmark::State& state, const ir::ActionProposal& p) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = fresh_runtime();
    state.ResumeTiming();
    auto r = async::block_on(engine::execute(*rt, p));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.actions.size()));
}

void BM_StateWritesConcurrentLevel(benchmark::State& state) {
  run(state, writes(static_cast<size_t>(state.range(0)), ir::FailureBehavior::skip));
}
void BM_StateWritesOneAtATime(benchmark::State& state) {
  run(state, writes(static_cast<size_t>(state.range(0)), ir::FailureBehavior::abort));
}
void BM_ToolCallsConcurrentLevel(benchmark::State& state) { run(state, calls(static_cast<size_t>(state.range(0)))); }

void BM_AbortedProposalRollsBack(benchmark::State& state) {
  run(state, aborted_writes(static_cast<size_t>(state.range(0))));
}

// Each runtime is made before the clock and freed after it, as the Python benchmark does.
void BM_StateWritesFromText(benchmark::State& state) {
  const std::string text = writes_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = fresh_runtime();
    state.ResumeTiming();
    benchmark::DoNotOptimize(execute_text(*rt, text));
    state.PauseTiming();
    rt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The phases of that road one by one: reading (with freeing the proposal), executing a proposal
// read before the clock, writing the result.
void BM_StateWritesTextPhase(benchmark::State& state) {
  const std::string text = writes_text(1000);
  const int phase = static_cast<int>(state.range(0));
  const auto proposal = *ir::read_proposal(text);
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = fresh_runtime();
    std::optional<ir::ProposalResult> result;
    if (phase == 2) result = async::block_on(engine::execute(*rt, proposal));
    state.ResumeTiming();
    if (phase == 0) benchmark::DoNotOptimize(ir::read_proposal(text));
    if (phase == 1) benchmark::DoNotOptimize(async::block_on(engine::execute(*rt, proposal)));
    if (phase == 2) benchmark::DoNotOptimize(ir::serialize_execution_result(*result));
    state.PauseTiming();
    result.reset();
    rt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_StateWritesFromText)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWritesTextPhase)->ArgName("read_execute_write")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWritesConcurrentLevel)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWritesOneAtATime)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallsConcurrentLevel)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AbortedProposalRollsBack)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Runs `rounds` proposals of 1,000 state writes (or tool calls), each on a fresh runtime,
// counting only them. They go through `execute`, the entry Python's `execute_proposal` takes.
void count_instructions(int rounds, std::string_view kind) {
  if (kind == "text") {
    const std::string text = writes_text(1000);
    for (int i = 0; i < rounds; ++i) {
      auto rt = fresh_runtime();
      CALLGRIND_TOGGLE_COLLECT;
      benchmark::DoNotOptimize(execute_text(*rt, text));
      CALLGRIND_TOGGLE_COLLECT;
    }
    return;
  }
  const auto p = kind == "tools" ? calls(1000) : writes(1000, ir::FailureBehavior::skip);
  for (int i = 0; i < rounds; ++i) {
    auto rt = fresh_runtime();
    CALLGRIND_TOGGLE_COLLECT;
    auto r = async::block_on(engine::execute(*rt, p));
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--instructions") == 0) {
    count_instructions(std::atoi(argv[2]), argc == 4 ? argv[3] : "writes");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
