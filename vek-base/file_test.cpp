// Bounded reads that never block on what is not a regular file, and writes that make files with
// their final mode without touching the process-wide umask.
#include "vek-base/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/fifo_watchdog.hpp"
#include "tests/fakes/libc_spy.hpp"
#include "tests/fakes/provider_fake.hpp"

namespace vek::file {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
namespace spy = testing::libc_spy;

// The mask drops the file type bits, so a regular file's st_mode of 0100640 comes back as 0640. If
// stat fails, the zeroed struct makes the result 0 and the test goes on with a recorded failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileWrites, NewFilesGetTheirModeFromTheUmaskWithoutChangingIt) {
  TempDir t;
  mode_t before = spy::set_umask(027);
  // Zeroed after the test's own umask change and read before the umask is restored, so the count
  // covers just the writes in between.
  spy::umask_calls = 0;
  ASSERT_TRUE(write_atomic(t.path() / "a.json", "one"));
  // The second write replaces an existing file; the final mode check therefore covers both
  // creation and replacement: 0666 under umask 027 leaves 0640.
  ASSERT_TRUE(write_atomic(t.path() / "a.json", "two"));
  auto tmp = create_temp_beside(t.path() / "b.bin", "partial");
  ASSERT_TRUE(tmp) << tmp.error().message;
  ::close(tmp->fd);
  ASSERT_TRUE(append_line(t.path() / "c.jsonl", "{}"));
  EXPECT_EQ(spy::umask_calls.load(), 0);
  spy::set_umask(before);
  EXPECT_EQ(mode_of(t.path() / "a.json"), 0640u);
  EXPECT_EQ(mode_of(tmp->path), 0640u);
  EXPECT_EQ(mode_of(t.path() / "c.jsonl"), 0640u);
  // The temporary's name is a dot, the target's name, the caller's tag and a unique ending, in the
  // target's own folder, so a later rename stays within one filesystem.
  EXPECT_TRUE(fs::path(tmp->path).filename().string().starts_with(".b.bin.partial-")) << tmp->path;
  EXPECT_EQ(fs::path(tmp->path).parent_path(), t.path());
}

TEST(FileWrites, AFailedSyncLeavesTheOldFileAndNoTemporary) {
  TempDir t;
  ASSERT_TRUE(write_atomic(t.path() / "f", "old"));
  spy::fail_fsync = true;
  auto r = write_atomic(t.path() / "f", "new");
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // syncing broken for later tests.
  spy::fail_fsync = false;
  ASSERT_FALSE(r);
  // The message names the target the caller asked for, not the temporary whose sync failed.
  EXPECT_EQ(r.error().message, (t.path() / "f").string() + ": Input/output error");
  EXPECT_EQ(*read_all(t.path() / "f"), "old");
  // The directory iterator also lists dot files, so a leftover temporary would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
}

TEST(FileWrites, AnUnsyncedReplacementNeverSyncsAndLeavesOneFile) {
  TempDir t;
  const fs::path f = t.path() / "f";
  const mode_t before = spy::set_umask(027);
  // With fsync set to fail, one sync anywhere in these writes would turn them into errors; their
  // success shows that none was made.
  spy::fail_fsync = true;
  auto created = write_atomic(f, "old", Parents::create, Sync::none);
  auto replaced = write_atomic(f, "new", Parents::create, Sync::none);
  spy::fail_fsync = false;
  spy::set_umask(before);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(*read_all(f), "new");
  EXPECT_EQ(mode_of(f), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);

  // A folder in the way is refused as a rename refuses it, and stays.
  fs::create_directories(t.path() / "d" / "inside");
  auto refused = write_atomic(t.path() / "d", "x", Parents::create, Sync::none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(t.path() / "d" / "inside"));
  // The two entries are `f` and `d`. The count does not descend, so a leftover temporary would
  // show up here as a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 2);
}

TEST(FileWrites, ASyncedReplacementSyncsItsFolderToo) {
  TempDir t;
  // The counter is process-wide and may already have moved in earlier tests, so the checks compare
  // against its value here.
  const int before = spy::folder_syncs.load();
  ASSERT_TRUE(write_atomic(t.path() / "f", "one"));
  EXPECT_EQ(spy::folder_syncs.load(), before + 1);  // the rename reaches the disk with the file
  ASSERT_TRUE(write_atomic(t.path() / "f", "two", Parents::create, Sync::none));
  EXPECT_EQ(spy::folder_syncs.load(), before + 1);
}

// Sets the modification time of `p` `seconds` back.
void age(const fs::path& p, int seconds) {
  // Both the access and the modification time are set. A failed ASSERT returns from this helper
  // only, and the calling test carries on.
  struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A leftover is removed when it carries this target's name and the `tmp` tag, is old enough, and
// is not locked by a live writer. Each file below but the first breaks one of these conditions.
TEST(FileWrites, TemporariesOfDeadWritersGoAtTheNextWrite) {
  TempDir t;
  const fs::path f = t.path() / "mem.json";
  auto temp = [&](const std::string& name, int seconds) {
    // The unnamed stream is closed at the end of this statement, so its flush cannot touch the
    // modification time after `age` has set it back.
    std::ofstream(t.path() / name) << "partial";
    age(t.path() / name, seconds);
    return t.path() / name;
  };
  const fs::path dead = temp(".mem.json.tmp-killed", 60);
  const fs::path young = temp(".mem.json.tmp-young", 0);  // its writer may not have locked it yet
  const fs::path other = temp(".models.json.tmp-killed", 60);
  const fs::path partial = temp(".mem.json.partial-x", 60);
  // A writer alive in another process holds its temporary file locked.
  const fs::path held = temp(".mem.json.tmp-held", 60);
  // `ready` carries the child's word that it holds the lock; `go` carries the parent's permission
  // to exit.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself after the fork, so the lock belongs to an open file
    // description that the parent does not share.
    int fd = ::open(held.c_str(), O_RDONLY);
    char c = 0;
    // `_exit` skips the exit handlers and stream buffers copied from the parent, which must not
    // run twice.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "l", 1) != 1) ::_exit(1);
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child reports its lock; without this the write below could run first and find
  // the file unlocked.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  ASSERT_TRUE(write_atomic(f, "{}"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));    // another file's: its own next write removes it
  EXPECT_TRUE(fs::exists(partial));  // not a temporary of a rewrite
  EXPECT_EQ(*read_all(f), "{}");

  // Once that writer is gone too, its file goes at the next write.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  // Reaping the child ensures that its descriptor is closed and the lock dropped before the next
  // write looks for leftovers.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  ASSERT_TRUE(write_atomic(f, "{}"));
  EXPECT_FALSE(fs::exists(held));
}

TEST(PrivateTempDirs, ArePrivateDistinctAndGoneWhenDroppedUnlessReleased) {
  fs::path dropped, kept;
  {
    auto a = PrivateTempDir::create("vek-test-");
    auto b = PrivateTempDir::create("vek-test-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().filename().string().starts_with("vek-test-"));
    EXPECT_EQ(mode_of(a->path()), 0700u);
    // A file and a subfolder make sure that dropping the object removes a folder that is not
    // empty.
    std::ofstream(a->path() / "f") << "x";
    fs::create_directory(a->path() / "sub");
    dropped = a->path();
    PrivateTempDir moved = std::move(*a);
    // The moved-from object must forget its path, or two owners would try to remove the same
    // folder.
    EXPECT_TRUE(a->path().empty());
    EXPECT_EQ(moved.path(), dropped);
    // After `release` the folder outlives `b`, and removing it falls to the test.
    kept = b->release();
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove_all(kept);
}

TEST(PrivateTempDirs, AMissingTemporaryFolderIsAnError) {
  const char* old = ::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent-vek-folder", 1);
  auto dir = PrivateTempDir::create("vek-test-");
  // Restored before the check, and unset rather than set to empty if there was no value to begin
  // with.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_FALSE(dir);
}

TEST(FileReads, OnlyRegularFilesAreReadAndOnlyUpToTheLimit) {
  TempDir t;
  std::ofstream(t.path() / "ten") << "0123456789";
  // A plain blocking open of a FIFO for reading waits for a writer, so this case catches a reader
  // that checks the file type too late.
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  testing::FifoWatchdog watchdog(t.path() / "fifo");
  struct Case {
    fs::path path;
    size_t limit;
    std::string message;  // empty: read whole
  };
  const std::string dir = t.path().string();
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. `/dev/zero` has no end, so it has
  // to be refused by type.
  const Case cases[] = {
      {t.path() / "ten", 10, ""},
      {t.path() / "ten", 9, dir + "/ten: larger than 9 bytes"},
      {t.path() / "fifo", 100, dir + "/fifo: not a regular file"},
      {"/dev/zero", 100, "/dev/zero: not a regular file"},
      {t.path(), 100, dir + ": Is a directory"},
      {t.path() / "missing", 100, dir + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = read_all(c.path, c.limit);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().kind, ErrorKind::io);
    }
  }
  // `read_regular` reports the cause as a value to branch on, where `read_all` gives a message.
  EXPECT_EQ(read_regular(t.path() / "fifo", 100).error().why, ReadFailure::Why::not_regular);
  EXPECT_EQ(read_regular(t.path() / "ten", 3).error().why, ReadFailure::Why::too_large);
}

}  // namespace
}  // namespace vek::file
