// Child programs: exit codes, signals, and programs that cannot be started.
#include "vek-base/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vek::process {
namespace {

TEST(Process, ExitCodesAndSignalsAreToldApart) {
  auto ok = run("sh", {"-c", "exit 0"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->success());

  auto failed = run("sh", {"-c", "exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->code, 3);
  EXPECT_EQ(failed->describe(), "exited with status 3");

  auto killed = run("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  EXPECT_TRUE(killed->signalled);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(killed->describe(), "terminated by signal 9 (Killed)");
}

TEST(Process, ArgumentsArriveUnchanged) {
  auto r = run("sh", {"-c", "[ \"$1\" = 'a b;c' ] && [ $# -eq 1 ]", "sh", "a b;c"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
}

TEST(Process, MissingProgramIsAnError) {
  auto by_path = run("/nonexistent/vek-no-such-program", {});
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().message, "No such file or directory");

  const char* saved = std::getenv("PATH");
  std::string old = saved ? saved : "";
  auto empty = std::filesystem::temp_directory_path();
  setenv("PATH", empty.c_str(), 1);
  auto by_name = run("vek-no-such-program", {});
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vek::process
