// The multi-agent pattern functions: run_swarm, run_pipeline, run_supervisor, run_map_reduce
// and run_vote. Each converts its arguments, resolves the agent runner, then waits on the
// pattern with the interpreter lock released; every failure of its own is a RuntimeError.
#include "vek-multi/entry.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/tool_callback.hpp"

namespace vek::py {

namespace {

// Turns the finished pattern's result into the method's return value: its text as a new Python
// str, or null with a RuntimeError carrying the error text.
PyObject* reply(const multi::EntryResult& result) {
  if (!result) return raise_runtime(result.error());
  return from_str(*result);
}

}  // namespace

// Each conversion leaves its own exception pending when it fails, so returning null at once keeps
// that first error and starts no agents.
VEK_ENTRY(run_swarm) {
  auto mode = to_str(args[0], "mode");
  if (!mode) return nullptr;
  auto agents = to_str(args[1], "agents_json");
  if (!agents) return nullptr;
  auto task = to_str(args[2], "task");
  if (!task) return nullptr;
  // Converted before the runner although it comes later in the arguments, so a bad synthesizer is
  // reported first. None or an absent argument passes this check as an empty inner value.
  auto synthesizer = to_opt_str(args[4], "synthesizer_json");
  if (!synthesizer) return nullptr;
  auto runner = agent_runner(args[3]);
  if (!runner) return nullptr;
  // The texts are copies taken from the Python strings and are moved in, so the pattern doesn't
  // depend on the argument objects while the lock is released.
  return reply(wait_interruptible(multi::run_swarm_entry(std::move(*mode), std::move(*agents), std::move(*task),
                                                         std::move(*synthesizer), std::move(runner))));
}

VEK_ENTRY(run_pipeline) {
  auto stages = to_str(args[0], "stages_json");
  if (!stages) return nullptr;
  auto task = to_str(args[1], "task");
  if (!task) return nullptr;
  auto runner = agent_runner(args[2]);
  if (!runner) return nullptr;
  return reply(wait_interruptible(multi::run_pipeline_entry(std::move(*stages), std::move(*task), std::move(runner))));
}

VEK_ENTRY(run_supervisor) {
  auto workers = to_str(args[0], "workers_json");
  if (!workers) return nullptr;
  auto supervisor = to_str(args[1], "supervisor_json");
  if (!supervisor) return nullptr;
  auto task = to_str(args[2], "task");
  if (!task) return nullptr;
  // Accepts 0 to 4294967295, so zero is passed on; -1 or 4294967296 raises OverflowError here,
  // before the runner is resolved.
  auto max_rounds = to_u32(args[3], "max_rounds");
  if (!max_rounds) return nullptr;
  auto runner = agent_runner(args[4]);
  if (!runner) return nullptr;
  return reply(wait_interruptible(multi::run_supervisor_entry(std::move(*workers), std::move(*supervisor),
                                                              std::move(*task), *max_rounds, std::move(runner))));
}

// The four texts are converted in argument order, so with several bad arguments the leftmost one
// is reported.
VEK_ENTRY(run_map_reduce) {
  auto mapper = to_str(args[0], "mapper_json");
  if (!mapper) return nullptr;
  auto reducer = to_str(args[1], "reducer_json");
  if (!reducer) return nullptr;
  auto task = to_str(args[2], "task");
  if (!task) return nullptr;
  auto items = to_str(args[3], "items_json");
  if (!items) return nullptr;
  auto runner = agent_runner(args[4]);
  if (!runner) return nullptr;
  return reply(wait_interruptible(multi::run_map_reduce_entry(std::move(*mapper), std::move(*reducer),
                                                              std::move(*task), std::move(*items), std::move(runner))));
}

VEK_ENTRY(run_vote) {
  auto agents = to_str(args[0], "agents_json");
  if (!agents) return nullptr;
  auto task = to_str(args[1], "task");
  if (!task) return nullptr;
  // As in run_swarm, the optional synthesizer at index 3 is checked before the runner at index 2.
  auto synthesizer = to_opt_str(args[3], "synthesizer_json");
  if (!synthesizer) return nullptr;
  auto runner = agent_runner(args[2]);
  if (!runner) return nullptr;
  return reply(wait_interruptible(
      multi::run_vote_entry(std::move(*agents), std::move(*task), std::move(*synthesizer), std::move(runner))));
}

}  // namespace vek::py
