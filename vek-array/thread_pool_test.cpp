// The kernel thread pool: every item of every job runs exactly once, however jobs follow each
// other, overlap from several callers, nest, or meet a change of the thread count.
#include "vek-array/cpu/detail/thread_pool_for_tests.hpp"
#include "vek-array/cpu/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace vek::array::cpu {
namespace {

// Runs `jobs` short jobs of varying size and checks each item was visited once.
void run_short_jobs(int jobs, int seed) {
  std::vector<std::atomic<int>> hits(512);
  for (int j = 0; j < jobs; ++j) {
    const int64_t n = 1 + (j * 37 + seed) % 512, grain = 1 + (j + seed) % 7;
    for (int64_t i = 0; i < n; ++i) hits[static_cast<size_t>(i)].store(0);
    parallel_for(n, grain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "job " << j << " item " << i;
  }
}

TEST(ThreadPool, EveryItemOnceAcrossCallersNestingAndResizes) {
  const int before = num_threads();
  for (int threads : {4, 1, 8, 3}) {
    set_num_threads(threads);
    // Two callers at once: one holds the pool, the other runs its jobs on its own thread.
    std::thread other([] { run_short_jobs(2000, 5); });
    run_short_jobs(2000, 0);
    other.join();
    // A job started from inside a chunk runs on that chunk's thread.
    std::atomic<int64_t> inner{0};
    parallel_for(16, 1, [&](int64_t, int64_t) {
      parallel_for(100, 10, [&](int64_t b, int64_t e) { inner.fetch_add(e - b); });
    });
    EXPECT_EQ(inner.load(), 1600);
  }
  // Jobs after the workers have gone to sleep still finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run_short_jobs(10, 1);
  set_num_threads(before);
}

// A worker woken for a job it comes too late for may meet, instead, the epoch a stop moves to:
// that epoch's fields are those of the job two before it, long finished, whose function may be
// gone. Here every worker is held between waking for a job and reading it while the caller runs
// that job alone, then let go as the pool stops; the job two before counts its chunks.
std::atomic<int> g_woken{0};
std::atomic<bool> g_stopping{false};

TEST(ThreadPool, AStopIsNeverTakenForAJob) {
  const int before = num_threads();
  set_num_threads(4);
  std::atomic<int64_t> runs{0};
  const std::function<void(int64_t, int64_t)> count = [&](int64_t b, int64_t e) { runs.fetch_add(e - b); };
  parallel_for(64, 1, count);
  testing::set_worker_wake_hook([] {
    g_woken.fetch_add(1);
    while (!g_stopping.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stop moves the epoch meanwhile
  });
  parallel_for(64, 1, [](int64_t b, int64_t) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (b == 0 && g_woken.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  EXPECT_EQ(g_woken.load(), 3);
  g_stopping.store(true);
  set_num_threads(4);  // stops the pool and waits for its workers
  testing::set_worker_wake_hook(nullptr);
  EXPECT_EQ(runs.load(), 64);
  set_num_threads(before);
}

// Each thread owns a run of chunks; the others take over what is left of a run whose owner is
// held up, from its far end (or its front, in a run too long for two ends). The thread that
// runs chunk 0 waits for every other chunk, its own run's included, so without that the job
// would never finish.
TEST(ThreadPool, ChunksOfAHeldUpThreadAreTakenOver) {
  const int before = num_threads();
  struct Case {
    int threads;
    int64_t chunks;
  };
  // Runs of 16 chunks; of 32,767, the longest taken from both ends; of 75,000 and of 40,000
  // on four threads, taken from their front alone.
  for (const Case c : {Case{4, 64}, Case{2, 65534}, Case{2, 150000}, Case{4, 160000}}) {
    set_num_threads(c.threads);
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.chunks));
    std::atomic<int64_t> others{0};
    std::atomic<bool> gave_up{false};
    parallel_for(c.chunks, 1, [&](int64_t b, int64_t) {
      hits[static_cast<size_t>(b)].fetch_add(1);
      if (b != 0) {
        others.fetch_add(1);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (others.load() < c.chunks - 1) {
        if (std::chrono::steady_clock::now() > deadline) {
          gave_up.store(true);
          return;
        }
        std::this_thread::yield();
      }
    });
    EXPECT_FALSE(gave_up.load()) << c.chunks << " chunks";
    EXPECT_EQ(others.load(), c.chunks - 1);
    for (int64_t i = 0; i < c.chunks; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << c.chunks << " chunks, chunk " << i;
  }
  set_num_threads(before);
}

// The job counter tags the per-thread lines and wraps after 2^32 jobs: jobs across the wrap,
// and jobs after the workers restart with the counter past half its range, run every item
// once (a wrong comparison of tags makes a job's chunks look taken and the job never ends).
TEST(ThreadPool, EveryItemOnceAcrossTheWrapOfTheJobCounter) {
  const int before = num_threads();
  set_num_threads(4);
  testing::set_pool_epoch(UINT32_MAX - 100);
  run_short_jobs(300, 2);
  testing::set_pool_epoch((uint32_t{1} << 31) + 7);
  run_short_jobs(50, 4);
  set_num_threads(3);
  run_short_jobs(50, 6);
  set_num_threads(before);
}

// What the trail of one job saw: which workers ran it, and how many stopped when told to.
struct TrailLog {
  std::atomic<int> calls{0}, stopped{0};
  std::atomic<uint32_t> workers{0};
  std::atomic<int64_t> parts{0};
};

// Runs until its stop turns true, like a cache warm-up with no end of its own.
void hold_until_stopped(const void* ctx, int64_t worker, int64_t parts, const TrailStop& stop) {
  auto* log = static_cast<TrailLog*>(const_cast<void*>(ctx));
  log->workers.fetch_or(uint32_t{1} << worker);
  log->parts.store(parts);
  log->calls.fetch_add(1);
  while (!stop()) std::this_thread::yield();
  log->stopped.fetch_add(1);
}

// Waits up to ten seconds for every participant in `mask` to have run the trail.
bool all_ran(const TrailLog& log, uint32_t mask) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((log.workers.load() & mask) != mask && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return (log.workers.load() & mask) == mask;
}

TEST(ThreadPool, TrailsRunOnEveryWorkerUntilTheNextJobOrTheirEnd) {
  const int before = num_threads();
  set_num_threads(4);
  auto noop = [](int64_t, int64_t) {};
  // Stopped by the next job: each worker ran it once (the caller too when its part was done
  // before the job, see below).
  TrailLog next;
  trail_next_job(&hold_until_stopped, &next);
  parallel_for(64, 1, noop);
  ASSERT_TRUE(all_ran(next, 0b1110u));
  parallel_for(64, 1, noop);
  end_trails();
  EXPECT_EQ(next.stopped.load(), next.calls.load());
  EXPECT_EQ(next.workers.load() | 1u, 0b1111u);
  EXPECT_EQ(next.parts.load(), 4);
  // Stopped by end_trails alone, which returns only once none runs.
  TrailLog ended;
  trail_next_job(&hold_until_stopped, &ended);
  parallel_for(64, 1, noop);
  ASSERT_TRUE(all_ran(ended, 0b1110u));
  end_trails();
  EXPECT_EQ(ended.stopped.load(), ended.calls.load());
  // Dropped with a job that runs on the calling thread, and with end_trails before any job.
  TrailLog dropped;
  trail_next_job(&hold_until_stopped, &dropped);
  parallel_for(1, 1, noop);
  trail_next_job(&hold_until_stopped, &dropped);
  end_trails();
  parallel_for(64, 1, noop);
  end_trails();
  EXPECT_EQ(dropped.calls.load(), 0);
  set_num_threads(before);
}

// The calling thread runs its own share of the trail once its part is done and the job is
// not, and stops it as the job completes.
TEST(ThreadPool, TheCallerTrailsUntilItsJobIsComplete) {
  const int before = num_threads();
  set_num_threads(2);
  TrailLog log;
  std::atomic<bool> worker_in{false};
  const auto caller = std::this_thread::get_id();
  auto until = [](auto&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  };
  trail_next_job(&hold_until_stopped, &log);
  // Chunk 0 is the caller's, chunk 1 the worker's: the worker's ends only once the caller trails.
  parallel_for(2, 1, [&](int64_t, int64_t) {
    if (std::this_thread::get_id() == caller) return until([&] { return worker_in.load(); });
    worker_in.store(true);
    until([&] { return (log.workers.load() & 1u) != 0; });
  });
  EXPECT_EQ(log.workers.load() & 1u, 1u);
  EXPECT_EQ(log.stopped.load(), 1);  // the caller's, stopped by the job's end
  ASSERT_TRUE(all_ran(log, 0b11u));
  end_trails();
  EXPECT_EQ(log.stopped.load(), 2);
  set_num_threads(before);
}

}  // namespace
}  // namespace vek::array::cpu
