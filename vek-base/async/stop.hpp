// Stop requests for blocking-pool jobs. `spawn_blocking` gives each job a flag and raises it
// when the coroutine waiting for the job stops waiting: cancelled where it waits (a time limit,
// a pattern that cancels the others, Ctrl-C in the Python binding) or dropped. Long blocking
// work asks `stop_requested()` at its step boundaries (a token, a chunk of a download, a
// denoising step) and gives up there, leaving what it holds as a failure would; its answer goes
// to nobody. Outside a job, or for a job whose waiter is still there, nothing is requested.
//
// The flag is per job and per thread: reading it needs no lock, and a job sees only its own.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vek::async {

// A flag raised once, from any thread; the HTTP client's requests watch one of these too.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The failure text of work that gave up on a stop request; its waiter is gone, so only logs
// may ever show it.
inline constexpr std::string_view kStoppedMessage = "stopped: nobody waits for the result any more";

// Whether the job running on this thread was asked to stop; false outside a job.
bool stop_requested();

// The flag of the job running on this thread (empty outside a job), for work that hands it on
// to something watching a flag itself (an HTTP request's `cancel`). It outlives the job.
const StopFlag& job_stop_flag();

namespace detail {

// Makes `flag` the flag of the job this thread runs, for the scope.
class JobStopScope {
 public:
  explicit JobStopScope(const StopFlag& flag);
  ~JobStopScope();
  JobStopScope(const JobStopScope&) = delete;
  JobStopScope& operator=(const JobStopScope&) = delete;

 private:
  const StopFlag* previous_;
};

// Raises its flag when destroyed, unless `finished()` was called first: held by the coroutine
// that waits for a job, so a wait that ends any other way (cancelled, thrown out of, its frame
// dropped) asks the job to stop.
class StopUnlessFinished {
 public:
  explicit StopUnlessFinished(StopFlag flag) : flag_(std::move(flag)) {}
  StopUnlessFinished(StopUnlessFinished&& o) noexcept : flag_(std::move(o.flag_)) {}
  StopUnlessFinished& operator=(StopUnlessFinished&&) = delete;
  ~StopUnlessFinished() {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  void finished() { flag_.reset(); }

 private:
  StopFlag flag_;
};

}  // namespace detail

}  // namespace vek::async
