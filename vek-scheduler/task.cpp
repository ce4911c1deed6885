// Task construction and the task files.
#include "vek-scheduler/task.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "vek-base/file.hpp"
#include "vek-base/id.hpp"
#include "vek-base/time.hpp"
#include "vek-base/utf8.hpp"

namespace vek::scheduler {

namespace fs = std::filesystem;
using records::Task;
using records::TaskTrigger;

namespace {

// Builds task records and keeps them as JSON files, one per task. Tasks are passed and returned by
// value, so the builder functions can be chained, and a task reaches the disk only when save_task
// is called. save_task uses the id as file name after checking its form, while load_tasks goes by
// file extension and content.
constexpr uint32_t kDefaultMaxTurns = 10;
// A stored task file is small; anything larger is not one of ours.
constexpr size_t kTaskFileLimit = size_t{64} << 20;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Task new_task(std::string name, std::string prompt) {
  Task t;
  t.id = task_id();
  t.name = std::move(name);
  t.prompt = std::move(prompt);
  t.max_turns = kDefaultMaxTurns;
  t.created_at = now();
  return t;
}

Task with_trigger(Task task, TaskTrigger trigger, std::string schedule) {
  task.trigger = trigger;
  task.schedule = std::move(schedule);
  return task;
}

Task with_system_prompt(Task task, std::string system_prompt) {
  task.system_prompt = std::move(system_prompt);
  return task;
}

// Unknown text is not an error here: "Cron" differs in case and so gives manual.
TaskTrigger trigger_from_text(std::string_view text) {
  if (text == "once") return TaskTrigger::once;
  if (text == "cron") return TaskTrigger::cron;
  if (text == "interval") return TaskTrigger::interval;
  if (text == "file_watch") return TaskTrigger::file_watch;
  return TaskTrigger::manual;
}

bool is_task_id(std::string_view id) {
  // The length test comes first, so reading id[8] stays in range. "0123456a-b" passes with ten
  // characters and the hyphen at index 8.
  if (id.size() != 10 || id[8] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i)
    if (i != 8 && !is_lower_hex(id[i])) return false;
  return true;
}

fs::path tasks_dir() {
  const char* home = std::getenv("HOME");
  fs::path base = home && utf8::is_valid(home) ? fs::path(home) : fs::path("/tmp");
  return base / ".vek" / "tasks";
}

Result<fs::path> save_task(const fs::path& folder, const Task& task) {
  // The id becomes part of a path below, so it is checked before the disk is touched.
  if (!is_task_id(task.id))
    return std::unexpected(Error(fmt::format("task id '{}' is not of the generated form", task.id), ErrorKind::value));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(fmt::format("{}: {}", folder.string(), ec.message()), ErrorKind::io));
  fs::path path = folder / (task.id + ".json");
  // The folder was made just above, hence must_exist.
  auto written = file::write_atomic(path, records::task_file_text(task), file::Parents::must_exist);
  if (!written) return std::unexpected(std::move(written.error()));
  return path;
}

std::vector<Task> load_tasks(const fs::path& folder) {
  std::vector<Task> tasks;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A listing error ends the loop, and the tasks read so far are still returned.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The comparison is case-sensitive, and a file named just ".json" has an empty extension, so
    // it is skipped.
    if (path.extension() != ".json") continue;
    auto text = file::read_all(path, kTaskFileLimit);
    if (!text || !utf8::is_valid(*text)) continue;
    auto task = json::read_text<Task>(*text);
    if (task) tasks.push_back(std::move(*task));
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return tasks;
}

}  // namespace vek::scheduler
