// The blocking pool: growth on demand, the thread cap, reuse of idle threads, retirement.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "vek-base/async/detail/blocking_pool.hpp"
#include "vek-base/async/thread_role.hpp"
#include "vek-base/mutex.hpp"

namespace vek::async {
namespace {

using namespace std::chrono_literals;

// Counts jobs in flight; jobs can wait for a number of others to be running too.
struct Gate {
  Mutex m;
  std::condition_variable cv;
  int running GUARDED_BY(m) = 0;
  int most GUARDED_BY(m) = 0;
  int done GUARDED_BY(m) = 0;

  void enter() {
    MutexLock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
  }
  void leave() {
    MutexLock lock(m);
    --running;
    ++done;
    cv.notify_all();
  }
  // Whether `n` jobs ran at once, or `n` finished.
  bool wait_most(int n) { return wait([&]() REQUIRES(m) { return most == n; }); }
  bool wait_done(int n) { return wait([&]() REQUIRES(m) { return done == n; }); }
  int most_seen() {
    MutexLock lock(m);
    return most;
  }

 private:
  // Generous bounds: a fault shows as a failed expectation, not a hang.
  bool wait(auto reached) {
    MutexLock lock(m);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reached())
      if (m.wait_until(cv, deadline) == std::cv_status::timeout) return reached();
    return true;
  }
};

TEST(BlockingPool, GrowsSoBlockedJobsRunTogether) {
  BlockingPool pool({.max_threads = 64, .keep_alive = 10s});
  Gate gate;
  std::atomic<int> all_met = 0, as_job = 0;
  for (int i = 0; i < 16; ++i) {
    pool.submit([&] {
      if (current_thread_role() == ThreadRole::blocking_job) ++as_job;
      gate.enter();
      // Each job blocks until all sixteen run at once: only a grown pool lets them finish.
      if (gate.wait_most(16)) ++all_met;
      gate.leave();
    });
  }
  EXPECT_TRUE(gate.wait_done(16));
  EXPECT_EQ(all_met, 16);
  EXPECT_EQ(as_job, 16);
  EXPECT_EQ(pool.thread_count(), 16u);
}

TEST(BlockingPool, CapQueuesJobsAndIdleThreadsAreReused) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  Gate gate;
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      gate.enter();
      std::this_thread::sleep_for(2ms);
      gate.leave();
    });
  }
  EXPECT_TRUE(gate.wait_done(6));
  EXPECT_LE(gate.most_seen(), 2);
  EXPECT_LE(pool.thread_count(), 2u);

  BlockingPool single({.max_threads = 8, .keep_alive = 10s});
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran = false;
    single.submit([&] { ran = true; });
    // Wait until the thread is idle again so the next job finds it.
    for (int j = 0; j < 30'000 && !(ran && single.idle_count() == 1); ++j) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran);
  }
  EXPECT_EQ(single.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool({.max_threads = 8, .keep_alive = 20ms});
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.submit([&] { gate.enter(); gate.leave(); });
  EXPECT_TRUE(gate.wait_done(4));
  for (int j = 0; j < 30'000 && pool.thread_count() > 0; ++j) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A retired pool grows again.
  std::atomic<bool> ran = false;
  pool.submit([&] { ran = true; });
  for (int j = 0; j < 30'000 && !ran; ++j) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vek::async
