// Stand-ins for two C library calls, for a C++ test binary that includes this header in exactly
// one file: `umask` calls are counted (the test sees whether the code under test touched the
// process-wide mask), and `fsync` fails with EIO while `fail_fsync` is set; syncs of folders are
// counted. Both otherwise make the system call themselves. A definition in the test binary takes the place of the C library's
// for every call the binary's code makes.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vek::testing::libc_spy {

inline std::atomic<int> umask_calls{0};
inline std::atomic<bool> fail_fsync{false};
inline std::atomic<int> folder_syncs{0};

// The process's mask, set to `mask`, without counting as a call of the code under test.
inline mode_t set_umask(mode_t mask) { return static_cast<mode_t>(::syscall(SYS_umask, mask)); }

}  // namespace vek::testing::libc_spy

extern "C" mode_t umask(mode_t mask) noexcept {
  vek::testing::libc_spy::umask_calls.fetch_add(1);
  return vek::testing::libc_spy::set_umask(mask);
}

extern "C" int fsync(int fd) {
  if (vek::testing::libc_spy::fail_fsync.load()) {
    errno = EIO;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) vek::testing::libc_spy::folder_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
