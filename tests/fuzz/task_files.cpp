// Stored task files: the input is one file of the task folder. A task that reads is saved and
// read back to the same file, and the store never writes a file whose name is not a task id.
#include "records/task.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-scheduler/task.hpp"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  static const bool made = std::filesystem::create_directories(fuzz::scratch_dir() / "tasks");
  (void)made;
  fuzz::write_scratch("tasks/0123abcd-e.json", fuzz::as_text(data, size));
  auto tasks = scheduler::load_tasks(fuzz::scratch_dir() / "tasks");
  const auto saved = fuzz::scratch_dir() / "saved";
  for (const auto& t : tasks) {
    std::error_code ec;
    std::filesystem::remove_all(saved, ec);
    auto path = scheduler::save_task(saved, t);
    if (!scheduler::is_task_id(t.id)) {
      fuzz::check(!path.has_value(), "a task whose id is not of the generated form is not saved", t.id);
      continue;
    }
    fuzz::check(path.has_value(), "a task that reads is saved", path ? "" : path.error().message);
    fuzz::check(path->parent_path() == saved, "a task file stays in its folder");
    auto back = scheduler::load_tasks(saved);
    fuzz::check(back.size() == 1, "a saved task reads back");
    fuzz::check(records::task_file_text(back[0]) == records::task_file_text(t), "a saved task reads back the same");
  }
  return 0;
}
