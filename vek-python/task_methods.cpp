// The task functions: create_task and ensure_dream_task run under the interpreter lock;
// run_task and run_task_loop wait on the run with it released, and stop on a signal.
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/tool_callback.hpp"
#include "vek-scheduler/dream.hpp"
#include "vek-scheduler/entry.hpp"
#include "vek-scheduler/task.hpp"

namespace vek::py {

// Only the argument types are checked here; an absent trigger, schedule or system prompt is passed
// on as an empty optional.
VEK_ENTRY(create_task) {
  auto name = to_str(args[0], "name");
  if (!name) return nullptr;
  auto prompt = to_str(args[1], "prompt");
  if (!prompt) return nullptr;
  auto trigger = to_opt_str(args[2], "trigger");
  if (!trigger) return nullptr;
  auto schedule = to_opt_str(args[3], "schedule");
  if (!schedule) return nullptr;
  auto system_prompt = to_opt_str(args[4], "system_prompt");
  if (!system_prompt) return nullptr;
  return from_str(scheduler::create_task_entry(std::move(*name), std::move(*prompt), std::move(*trigger),
                                               std::move(*schedule), std::move(*system_prompt)));
}

VEK_ENTRY(run_task) {
  auto text = to_str(args[0], "task_json");
  if (!text) return nullptr;
  // Read before the runner is looked up, so a call with both a bad task and no runner reports the
  // task.
  auto task = records::read_task_argument(*text);
  if (!task) return raise(task.error());
  // A null args[1] (absent or None) falls back to the registered runner. A null result already has
  // its RuntimeError set.
  auto runner = agent_runner(args[1]);
  if (!runner) return nullptr;
  // The wait yields the text itself, with no error value to test. An interrupted wait leaves by
  // exception, which the entry point's guard turns into the pending Python exception.
  return from_str(wait_interruptible(scheduler::run_task_entry(std::move(runner), std::move(*task))));
}

VEK_ENTRY(run_task_loop) {
  auto text = to_str(args[0], "task_json");
  if (!text) return nullptr;
  // Stays empty when no limit is given, which is distinct from an explicit 0: that is passed on as
  // 0.
  std::optional<uint32_t> max_runs;
  if (args[2]) {
    auto n = to_u32(args[2], "max_iterations");
    if (!n) return nullptr;
    max_runs = *n;
  }
  auto task = records::read_task_argument(*text);
  if (!task) return raise(task.error());
  auto runner = agent_runner(args[1]);
  if (!runner) return nullptr;
  // The runner is moved into the run, which then owns the callable; unlike run_task, the loop can
  // also answer with an error, raised by its kind.
  auto runs = wait_interruptible(scheduler::run_task_loop_entry(std::move(runner), std::move(*task), max_runs));
  if (!runs) return raise(runs.error());
  return from_str(*runs);
}

VEK_ENTRY(ensure_dream_task) { return from_bool(scheduler::ensure_dream_task(scheduler::tasks_dir())); }

}  // namespace vek::py
