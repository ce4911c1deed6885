// Reading a task argument and writing a stored task file.
#include "records/task.hpp"

#include "records/read_context.hpp"

namespace vek::records {

Result<Task> read_task_argument(std::string_view text) { return read_argument<Task>("task", text); }

std::string task_file_text(const Task& task) { return json::to_pretty(task); }

}  // namespace vek::records
