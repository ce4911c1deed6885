// A growable pool of threads for blocking work (model compute, blocking I/O, callbacks into
// other runtimes). A job starts at once on an idle thread or, when none is idle, on a new
// thread, up to `max_threads`; beyond that jobs wait in submission order. Threads idle for
// `keep_alive` retire. `submit` may be called from any thread. Jobs run with the thread role
// `blocking_job`, so a job cannot start a nested blocking wait on the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vek::async {

class BlockingPool {
 public:
  struct Options {
    size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  // Runs the jobs already submitted, then waits until every thread has left.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. An exception leaving a job is logged and dropped; wrap the job to keep it.
  // Throws std::system_error only when no thread exists and none can be created.
  void submit(std::move_only_function<void()> job);

  size_t thread_count() const;  // live threads, busy or idle
  size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vek::async
