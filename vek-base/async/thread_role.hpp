// What the current thread is doing for the asynchronous runtime. A thread that drives
// asynchronous work must never block on more of it: that is how a nested wait is caught.
// The role is per thread; reading and setting it needs no lock.
#pragma once

namespace vek::async {

enum class ThreadRole {
  none,          // an outside thread: may block on the runtime
  worker,        // one of the runtime's worker threads
  block_on,      // a thread inside `block_on`, driving its future
  blocking_job,  // a blocking-pool thread running a job handed off by asynchronous work
};

ThreadRole current_thread_role();

// Sets the current thread's role for the scope, restoring the previous one after.
class ScopedThreadRole {
 public:
  explicit ScopedThreadRole(ThreadRole role);
  ~ScopedThreadRole();
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

 private:
  ThreadRole previous_;
};

}  // namespace vek::async
