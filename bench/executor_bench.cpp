// The executor's own cost per action, without Python: proposals of 1,000 state writes (one
// concurrent level, or one action at a time) and of 1,000 tool calls answered by a C++ callback
// that does nothing, through `execute`, the entry Python's `execute_proposal` takes. Items per
// second are actions per second.
//
// Instructions per action: `bench/executor_instructions.sh` runs this program under callgrind
// with `--instructions N [tools]`, which executes N proposals of 1,000 state writes (or tool
// calls) with the count switched on around the proposals only.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <cstring>

#include "vek-base/async/asio.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/replan.hpp"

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

void run(benchmark::State& state, const ir::ActionProposal& p) {
  for (auto _ : state) {
    state.PauseTiming();
    engine::Runtime rt;
    rt.tool_callback.without_lock() = std::make_shared<NullTool>();
    async::block_on(engine::register_tool(rt, "noop"));
    state.ResumeTiming();
    auto r = async::block_on(engine::execute(rt, p));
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

BENCHMARK(BM_StateWritesConcurrentLevel)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateWritesOneAtATime)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallsConcurrentLevel)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AbortedProposalRollsBack)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Runs `rounds` proposals of 1,000 state writes (or tool calls), each on a fresh runtime,
// counting only them. They go through `execute`, the entry Python's `execute_proposal` takes.
void count_instructions(int rounds, bool tool_calls) {
  const auto p = tool_calls ? calls(1000) : writes(1000, ir::FailureBehavior::skip);
  for (int i = 0; i < rounds; ++i) {
    engine::Runtime rt;
    rt.tool_callback.without_lock() = std::make_shared<NullTool>();
    async::block_on(engine::register_tool(rt, "noop"));
    CALLGRIND_TOGGLE_COLLECT;
    auto r = async::block_on(engine::execute(rt, p));
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--instructions") == 0) {
    count_instructions(std::atoi(argv[2]), argc == 4 && std::strcmp(argv[3], "tools") == 0);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
