// Building tasks, and the task store: one indented JSON file per task, named by its id, in the
// task folder under the home folder. The store is passive: only the dream task is kept in it,
// and nothing runs stored tasks by itself. Any thread may call these; they do blocking file I/O.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/task.hpp"
#include "vek-base/error.hpp"

namespace vek::scheduler {

// A pending manual task with a fresh id, created now, max_turns 10, enabled, no runs.
records::Task new_task(std::string name, std::string prompt);
records::Task with_trigger(records::Task task, records::TaskTrigger trigger, std::string schedule);
records::Task with_system_prompt(records::Task task, std::string system_prompt);

// "once", "cron", "interval" and "file_watch" by exact comparison; every other text is manual.
records::TaskTrigger trigger_from_text(std::string_view text);

// True for an id of the generated form: eight lower-case hexadecimal digits, a hyphen, one more.
bool is_task_id(std::string_view id);

// $HOME/.vek/tasks, with "/tmp" for a HOME that is unset or not valid UTF-8.
std::filesystem::path tasks_dir();

// Writes the task file into `folder` (created with its parents), replacing a file of the same
// id in one step. Refuses an id that is not of the generated form, so no other name becomes a
// path. Answers the file's path.
Result<std::filesystem::path> save_task(const std::filesystem::path& folder, const records::Task& task);

// The tasks whose files in `folder` read back, oldest `created_at` first (listing order among
// equals). Unreadable folders and files are left out silently.
std::vector<records::Task> load_tasks(const std::filesystem::path& folder);

}  // namespace vek::scheduler
