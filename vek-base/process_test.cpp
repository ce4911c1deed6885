// Child programs: exit codes, signals, and programs that cannot be started.
#include "vek-base/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vek::process {
namespace {

// Runs real `sh` children and checks what comes back: exit codes, signals, arguments, captured
// text and the errors for programs that cannot be started. The scripts end in a known way, by a
// chosen exit code or by the shell killing itself through `$$`, its own process id, so the
// expected results are exact.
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
  // After `-c` and the script, the next argument becomes `$0`, so the second "sh" fills that place
  // and "a b;c" arrives as `$1`, with `$#` at 1. Had a shell split it, the count or the text would
  // differ.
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
  // PATH belongs to the whole process, so it is put back before the assertion, which would leave
  // the test early on failure.
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vek::process

namespace vek::process {
namespace {

TEST(ProcessCaptured, BothStreamsArriveWholeAndInputIsEmpty) {
  // More than a pipe's buffer on each stream, written interleaved, so draining one stream only
  // would stall the child.
  auto r = run_captured("sh", {"-c",
                               "read x && echo got; i=0; while [ $i -lt 3000 ]; do "
                               "echo out-line-$i; echo err-line-$i >&2; i=$((i+1)); done; exit 4"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit.code, 4);
  EXPECT_EQ(r->out.find("got"), std::string::npos);  // stdin gave end of file at once
  // "out-line-2999\n" is 9 + 4 + 1 = 14 characters, so its last occurrence must start 14 before
  // the end: the final line arrived and nothing follows it. The err line has the same length.
  EXPECT_EQ(r->out.rfind("out-line-2999\n"), r->out.size() - 14);
  EXPECT_EQ(r->err.rfind("err-line-2999\n"), r->err.size() - 14);
  EXPECT_EQ(r->out.find("err-line"), std::string::npos);
}

TEST(ProcessCaptured, PathArgumentsAreNeverOptions) {
  EXPECT_EQ(path_argument("-rf.png"), "./-rf.png");
  EXPECT_EQ(path_argument("out/-x.png"), "out/-x.png");
  EXPECT_EQ(path_argument("/tmp/a.png"), "/tmp/a.png");
  EXPECT_EQ(path_argument(""), "");
}

TEST(ProcessCaptured, StatusTextsAndStartFailures) {
  auto killed = run_captured("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit.status_text(), "signal: 9 (SIGKILL)");
  // The script writes to both streams to show that discarded output does not disturb the exit
  // code.
  auto two = run_silent("sh", {"-c", "echo noise; echo noise >&2; exit 2"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status_text(), "exit status: 2");
  auto missing = run_captured("/nonexistent/vek-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_FALSE(run_silent("/nonexistent/vek-no-such-program", {}));
}

}  // namespace
}  // namespace vek::process
