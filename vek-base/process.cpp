// Starting and waiting for child programs with posix_spawnp.
#include "vek-base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

// Starts a child with posix_spawnp, blocks in waitpid until it has ended, and turns the wait
// status into an exit code or a signal. The run functions share that path and differ in the file
// actions they hand to the spawn. With capture, the caller reads both pipes to their end between
// the start and the wait. Failures come back as error results carrying the system's text.
extern char** environ;

namespace vek::process {

namespace {

std::string system_text(int code) { return std::system_category().message(code); }

// The file actions of one spawn, released with the object.
class FileActions {
 public:
  // Actions are only recorded here; the child carries them out, in the order added, before the
  // program starts.
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void open_null(int fd, int flags) { posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0); }
  void dup_to(int from, int fd) { posix_spawn_file_actions_adddup2(&fa_, from, fd); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// A pipe whose two ends are closed with the object unless taken; both ends close on exec, so
// children started meanwhile by other threads never hold them open.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    // The -1 makes a second close do nothing, so the destructor cannot close a number that has
    // since been reused. `drain` also takes it as the sign that a stream is over.
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, FileActions* actions) {
  std::vector<char*> argv;
  // Two more than the arguments, for the program name and the closing null: sh with {"-c", "exit
  // 3"} makes four entries. The pointers borrow from `program` and `args`, which outlive the call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number, so `rc` is described and not errno.
  if (int rc = posix_spawnp(&pid, program.c_str(), actions ? actions->get() : nullptr, nullptr, argv.data(), environ);
      rc != 0)
    return fail("{}", system_text(rc));
  return pid;
}

Result<Exit> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return fail("{}", system_text(errno));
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

// Reads both pipes until each has reached its end. A read error ends that stream as it stands.
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  char buf[65536];
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Pipe* pipes[2] = {&out, &err};
    std::string* texts[2] = {&out_text, &err_text};
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor and zeroes its revents, so a finished stream drops out.
      // Any event counts, not just POLLIN: a hang-up can arrive alone, and the read returning 0
      // then closes the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->close_read();
      }
    }
  }
}

}  // namespace

std::string Exit::describe() const {
  if (!signalled) return fmt::format("exited with status {}", code);
  const char* name = sigdescr_np(signal);
  return name ? fmt::format("terminated by signal {} ({})", signal, name) : fmt::format("terminated by signal {}", signal);
}

std::string Exit::status_text() const {
  if (!signalled) return fmt::format("exit status: {}", code);
  // The abbreviation comes without its prefix (KILL for 9), and is null for an unknown number.
  const char* name = sigabbrev_np(signal);
  return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

std::string path_argument(std::string path) {
  if (!path.empty() && path.front() == '-') path.insert(0, "./");
  return path;
}

Result<Exit> run(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, nullptr);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.open() || !err.open()) return fail("{}", system_text(errno));
  FileActions actions;
  actions.open_null(0, O_RDONLY);
  actions.dup_to(out.write_end, 1);
  actions.dup_to(err.write_end, 2);
  auto pid = spawn(program, args, &actions);
  // The child has its own copies by now. With a write end still open here, the pipes would never
  // reach their end and `drain` would not return.
  out.close_write();
  err.close_write();
  if (!pid) return std::unexpected(pid.error());
  Captured c;
  // Read before waiting: a child blocked on a full pipe never exits. A process the child leaves
  // behind with its output open prolongs this too.
  drain(out, err, c.out, c.err);
  auto exit = wait_for(*pid);
  if (!exit) return std::unexpected(exit.error());
  c.exit = *exit;
  return c;
}

Result<Exit> run_silent(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  actions.open_null(0, O_RDONLY);
  actions.open_null(1, O_WRONLY);
  actions.open_null(2, O_WRONLY);
  auto pid = spawn(program, args, &actions);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

}  // namespace vek::process
