// The task entry points over JSON text, for the Python functions: building a task, one run and a
// run loop. Each works on its own copy of the task and returns only the run records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/task.hpp"
#include "vek-base/error.hpp"
#include "vek-multi/agent_runner.hpp"

namespace vek::scheduler {

// The new task as compact task JSON; `schedule` counts only together with a trigger.
std::string create_task_entry(std::string name, std::string prompt, std::optional<std::string> trigger,
                              std::optional<std::string> schedule, std::optional<std::string> system_prompt);

// One run; its TaskExecution as compact JSON.
boost::asio::awaitable<std::string> run_task_entry(std::shared_ptr<multi::AgentRunner> runner, records::Task task);

// A run loop with a cancel signal nobody writes; the executions as a compact JSON array.
boost::asio::awaitable<Result<std::string>> run_task_loop_entry(std::shared_ptr<multi::AgentRunner> runner,
                                                                records::Task task, std::optional<uint32_t> max_runs);

}  // namespace vek::scheduler
