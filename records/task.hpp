// A task (a prompt the agent runner works on under a trigger, with its settings and run history)
// and one run of it, in their compact form (exchanged with Python) and indented form (a stored
// task file). Plain values: copies are deep, and any thread may read or write them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"
#include "vek-base/time.hpp"

namespace vek::records {

// The state of a task, or the outcome of one run.
enum class TaskStatus { pending, running, completed, failed, scheduled, disabled };

enum class TaskTrigger { once, cron, interval, file_watch, manual };

struct TaskExecution {
  std::string execution_id;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  TaskStatus status = TaskStatus::pending;
  std::string answer;                // empty when the run failed
  std::optional<std::string> error;  // a failed run always carries one
  std::optional<double> duration_ms;
};

struct Task {
  std::string id;  // names the stored file
  std::string name;
  std::string prompt;
  TaskTrigger trigger = TaskTrigger::manual;
  std::string schedule;    // interval and cron tasks, for example "1h"
  std::string watch_path;  // file-watch tasks
  std::map<std::string, json::Value> agent_metadata;
  uint32_t max_turns = 0;
  std::string system_prompt;
  TaskStatus status = TaskStatus::pending;
  Timestamp created_at{};
  std::optional<Timestamp> last_run_at;
  uint32_t run_count = 0;
  std::vector<TaskExecution> executions;  // oldest first
  bool enabled = true;
};

// Reads the `task_json` argument; a fault becomes "invalid task JSON: {read error}".
Result<Task> read_task_argument(std::string_view text);

// The content of a stored task file: the indented form.
std::string task_file_text(const Task& task);

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::TaskStatus> {
  static constexpr std::array<std::string_view, 6> names{"pending", "running",   "completed",
                                                         "failed",  "scheduled", "disabled"};
};

template <>
struct Enum<records::TaskTrigger> {
  static constexpr std::array<std::string_view, 5> names{"once", "cron", "interval", "file_watch", "manual"};
};

template <>
struct Record<records::TaskExecution> {
  using T = records::TaskExecution;
  static constexpr std::string_view name = "TaskExecution";
  static auto fields() {
    return std::tuple{field("execution_id", &T::execution_id), field("started_at", &T::started_at),
                      field("finished_at", &T::finished_at),   field("status", &T::status),
                      field("answer", &T::answer),             field("error", &T::error),
                      field("duration_ms", &T::duration_ms)};
  }
};

template <>
struct Record<records::Task> {
  using T = records::Task;
  static constexpr std::string_view name = "Task";
  static auto fields() {
    return std::tuple{field("id", &T::id),
                      field("name", &T::name),
                      field("prompt", &T::prompt),
                      field("trigger", &T::trigger),
                      field("schedule", &T::schedule),
                      field("watch_path", &T::watch_path),
                      field("agent_metadata", &T::agent_metadata),
                      field("max_turns", &T::max_turns),
                      field("system_prompt", &T::system_prompt),
                      field("status", &T::status),
                      field("created_at", &T::created_at),
                      field("last_run_at", &T::last_run_at),
                      field("run_count", &T::run_count),
                      field("executions", &T::executions),
                      field("enabled", &T::enabled)};
  }
};

}  // namespace vek::json
