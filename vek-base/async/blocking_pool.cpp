// The blocking pool's threads: spawned on demand, retired when idle too long.
#include "vek-base/async/detail/blocking_pool.hpp"

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "vek-base/async/thread_role.hpp"
#include "vek-base/log.hpp"
#include "vek-base/mutex.hpp"

namespace vek::async {

struct BlockingPool::State {
  Options options;
  mutable Mutex mutex;
  std::condition_variable wake;      // idle threads wait here for a claimed job or shutdown
  std::condition_variable all_gone;  // the destructor waits here
  std::deque<std::move_only_function<void()>> jobs GUARDED_BY(mutex);
  size_t threads GUARDED_BY(mutex) = 0;
  size_t idle GUARDED_BY(mutex) = 0;
  // Idle threads that a submit has claimed for a job; each such thread consumes one. Counting
  // them keeps a second submit from counting on a thread the first one already took.
  size_t wakeups GUARDED_BY(mutex) = 0;
  bool shutdown GUARDED_BY(mutex) = false;
};

namespace {

void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let it unwind
  } catch (const std::exception& e) {
    vek::log::warn("vek_base::async", "blocking job failed: {}", e.what());
  } catch (...) {
    vek::log::warn("vek_base::async", "blocking job failed with an unknown exception");
  }
}

void thread_main(std::shared_ptr<BlockingPool::State> s) {
  ScopedThreadRole role(ThreadRole::blocking_job);
  MutexLock lock(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // drop what the job captured before taking the lock again
      lock.lock();
      continue;
    }
    if (s->shutdown) break;
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->options.keep_alive;
    bool woken = s->wakeups > 0 || s->shutdown;
    while (!woken) {
      const bool timed_out = s->mutex.wait_until(s->wake, deadline) == std::cv_status::timeout;
      woken = s->wakeups > 0 || s->shutdown;
      if (timed_out) break;
    }
    if (woken && s->wakeups > 0) {
      --s->wakeups;  // the submitter already took us off the idle count
      continue;
    }
    --s->idle;
    if (!woken && s->jobs.empty()) break;  // idle for keep_alive: retire
  }
  --s->threads;
  s->all_gone.notify_all();
}

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->options = options;
}

BlockingPool::~BlockingPool() {
  MutexLock lock(state_->mutex);
  state_->shutdown = true;
  state_->wake.notify_all();
  while (state_->threads != 0) state_->mutex.wait(state_->all_gone);
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  MutexLock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wakeups;
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= state_->options.max_threads) return;  // waits for a busy thread
  try {
    std::thread(thread_main, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    if (state_->threads == 0) {
      state_->jobs.pop_back();
      throw;
    }
    // The live threads will come to the job.
  }
}

size_t BlockingPool::thread_count() const {
  MutexLock lock(state_->mutex);
  return state_->threads;
}

size_t BlockingPool::idle_count() const {
  MutexLock lock(state_->mutex);
  return state_->idle;
}

}  // namespace vek::async
