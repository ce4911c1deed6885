// Building a task from the Python arguments, and running it once or in a loop.
#include "vek-scheduler/entry.hpp"

#include "records/json/json.hpp"
#include "vek-scheduler/detail/executor.hpp"
#include "vek-scheduler/task.hpp"

namespace vek::scheduler {

// Builds tasks from plain arguments and runs them, giving JSON text back. The run entries own
// their task and executor in the coroutine frame, so the references handed to run_task and
// run_task_loop stay valid until the awaited call ends; what the run changes in the task is
// dropped with the frame.
std::string create_task_entry(std::string name, std::string prompt, std::optional<std::string> trigger,
                              std::optional<std::string> schedule, std::optional<std::string> system_prompt) {
  records::Task task = new_task(std::move(name), std::move(prompt));
  if (trigger) task = with_trigger(std::move(task), trigger_from_text(*trigger), schedule.value_or(std::string()));
  if (system_prompt) task = with_system_prompt(std::move(task), std::move(*system_prompt));
  return json::to_text(task);
}

boost::asio::awaitable<std::string> run_task_entry(std::shared_ptr<multi::AgentRunner> runner, records::Task task) {
  // No consolidator is passed, so even the dream task goes to the agent runner here.
  TaskExecutor executor(std::move(runner));
  co_return json::to_text(co_await run_task(executor, task));
}

boost::asio::awaitable<Result<std::string>> run_task_loop_entry(std::shared_ptr<multi::AgentRunner> runner,
                                                                records::Task task, std::optional<uint32_t> max_runs) {
  TaskExecutor executor(std::move(runner));
  // The sending side stays until the loop has returned, so the signal never changes.
  auto [sender, receiver] = make_cancel_signal();
  auto runs = co_await run_task_loop(executor, task, max_runs, receiver);
  // This error comes before the first run, so no finished executions are lost.
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  // No runs give "[]".
  std::string out = "[";
  for (size_t i = 0; i < runs->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += json::to_text((*runs)[i]);
  }
  out.push_back(']');
  co_return out;
}

}  // namespace vek::scheduler
