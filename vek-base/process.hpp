// Child programs run to completion: started by name from the search path and waited for, either
// sharing the caller's standard input, output and error, or with input empty and the output
// captured or discarded. Safe to call from any thread; the calling thread blocks until the child
// has exited. Arguments go to the program as a vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "vek-base/error.hpp"

namespace vek::process {

// How a child ended: its exit code, or the signal that ended it.
struct Exit {
  bool signalled = false;
  int code = 0;    // when not signalled
  int signal = 0;  // when signalled
  bool success() const { return !signalled && code == 0; }
  // "exited with status 3", "terminated by signal 9 (Killed)"
  std::string describe() const;
  // The usual wording of a wait status: "exit status: 3", "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// How a child with captured output ended, and everything it wrote.
struct Captured {
  Exit exit;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

// Runs `program` (looked up on PATH when it holds no slash) with `args` and waits for it; a wait
// interrupted by a signal is resumed. Fails with the system's description of the error ("No
// such file or directory") when the program cannot be started or waited for. The arguments are
// passed as they are: callers make sure none can be read as an option.
Result<Exit> run(const std::string& program, const std::vector<std::string>& args);

// As `run`, with standard input empty (/dev/null) and both output streams captured whole. The
// two streams are drained together, so a child that fills one pipe never stalls on it.
Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args);

// A path to hand a child as an argument: one that starts with "-" gets "./" in front, so it
// names the same file and can never be read as an option.
std::string path_argument(std::string path);

// As `run`, with standard input empty and both output streams discarded.
Result<Exit> run_silent(const std::string& program, const std::vector<std::string>& args);

}  // namespace vek::process
