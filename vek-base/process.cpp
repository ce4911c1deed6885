// Starting and waiting for child programs with posix_spawnp.
#include "vek-base/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace vek::process {

std::string Exit::describe() const {
  if (!signalled) return fmt::format("exited with status {}", code);
  const char* name = sigdescr_np(signal);
  return name ? fmt::format("terminated by signal {} ({})", signal, name) : fmt::format("terminated by signal {}", signal);
}

Result<Exit> run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail("{}", std::system_category().message(rc));
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return fail("{}", std::system_category().message(errno));
  }
  Exit e;
  if (WIFSIGNALED(status)) {
    e.signalled = true;
    e.signal = WTERMSIG(status);
  } else {
    e.code = WEXITSTATUS(status);
  }
  return e;
}

}  // namespace vek::process
