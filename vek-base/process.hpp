// Child programs run to completion: started by name from the search path, sharing the caller's
// standard input, output and error, and waited for. Safe to call from any thread; the calling
// thread blocks until the child has exited.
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
};

// Runs `program` (looked up on PATH when it holds no slash) with `args` and waits for it; a wait
// interrupted by a signal is resumed. Fails with the system's description of the error ("No
// such file or directory") when the program cannot be started or waited for. The arguments are
// passed as they are: callers make sure none can be read as an option.
Result<Exit> run(const std::string& program, const std::vector<std::string>& args);

}  // namespace vek::process
