// The task store: ids, the task folder, task files and their loading.
#include "vek-scheduler/task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fakes/scoped_env.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-scheduler/dream.hpp"

namespace vek::scheduler {
namespace {

namespace fs = std::filesystem;

// Checks the id form, the HOME rules, the save and load round trip, and the storing of the dream
// task under racing threads. Tests that touch the disk work in their own TempDir, which is removed
// when the test leaves scope. Its name joins the process id and the object's address, so parallel
// runs and objects alive together get different folders.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vek-tasks-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(TaskIds, OnlyTheGeneratedFormIsAnId) {
  EXPECT_TRUE(is_task_id(new_task("n", "p").id));
  // Near misses, among them nine characters, an upper-case digit, an underscore for the hyphen,
  // and eleven characters.
  for (const char* bad : {"", "../../etc-x", "0123456a-", "0123456A-b", "0123456a_b", "0123456ab-c", "abc"})
    EXPECT_FALSE(is_task_id(bad)) << bad;
}

TEST(TaskFolder, FollowsHome) {
  {
    testing::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(tasks_dir(), fs::path("/tmp/.vek/tasks"));
  }
  {
    testing::ScopedEnv home("HOME", "");
    EXPECT_EQ(tasks_dir(), fs::path(".vek/tasks"));
  }
  {
    testing::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(tasks_dir(), fs::path("/home/u/.vek/tasks"));
  }
}

TEST(TaskStore, SaveRefusesForeignIdsAndReplacesInOneStep) {
  TempDir dir;
  records::Task task = new_task("n", "p");
  auto path = save_task(dir.path / "nested", task);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path / "nested" / (task.id + ".json"));
  task.prompt = "changed";
  ASSERT_TRUE(save_task(dir.path / "nested", task));
  auto loaded = load_tasks(dir.path / "nested");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].prompt, "changed");
  // One directory entry after two saves shows that the second replaced the first and left no
  // temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "nested"), fs::directory_iterator()), 1);
  records::Task evil = task;
  // Joined to "nested", this id would lead one level up, to escaped.json in the test folder, which
  // is where the last check looks.
  evil.id = "../escaped";
  EXPECT_FALSE(save_task(dir.path / "nested", evil));
  EXPECT_FALSE(fs::exists(dir.path / "escaped.json"));
}

TEST(TaskStore, LoadSkipsWhatDoesNotReadAndSortsByCreation) {
  TempDir dir;
  EXPECT_TRUE(load_tasks(dir.path / "missing").empty());
  records::Task older = new_task("older", "p");
  records::Task newer = new_task("newer", "p");
  // A fixed gap keeps the order independent of how fast the two tasks were created.
  newer.created_at = older.created_at + std::chrono::seconds(5);
  // File names in the opposite order of creation.
  write(dir.path / "zzzzzzzz-z.json", records::task_file_text(older));
  // Neither file name is a valid task id, yet both load, because only extension and content count.
  write(dir.path / "aaaaaaaa-a.json", records::task_file_text(newer));
  write(dir.path / "broken.json", "{");
  write(dir.path / "upper.JSON", records::task_file_text(older));
  write(dir.path / "other.txt", records::task_file_text(older));
  write(dir.path / ".json", records::task_file_text(older));
  // These two bytes are not valid UTF-8, so the file is dropped before JSON parsing.
  write(dir.path / "latin1.json", std::string("\xff\xfe"));
  auto tasks = load_tasks(dir.path);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "older");
  EXPECT_EQ(tasks[1].name, "newer");
}

TEST(DreamTask, ThreadsRacingStoreOne) {
  TempDir dir;
  std::atomic<int> created = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { created += ensure_dream_task(dir.path / "tasks") ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  auto tasks = load_tasks(dir.path / "tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].trigger, records::TaskTrigger::interval);
  EXPECT_EQ(tasks[0].schedule, "1h");
}

TEST(DreamTask, LogsWhatItDid) {
  TempDir dir;
  log::CaptureSink sink;
  ASSERT_TRUE(ensure_dream_task(dir.path / "tasks"));
  // A regular file in the parent's place makes creating the folder below it fail.
  write(dir.path / "blocked", "a file where the folder belongs");
  EXPECT_FALSE(ensure_dream_task(dir.path / "blocked" / "tasks"));
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "vek_scheduler::dream");
  EXPECT_EQ(records[0].message, "created dream task (1h interval)");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "path");
  EXPECT_EQ(records[1].level, log::Level::warn);
  EXPECT_TRUE(records[1].message.starts_with("failed to create dream task: ")) << records[1].message;
}

}  // namespace
}  // namespace vek::scheduler
