// Split passes: every part runs once, joins come in order after their parts, and failures stop
// the pass with the first one in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vek-base/async/runtime.hpp"
#include "vek-base/parallel_parts.hpp"

namespace vek {
namespace {

TEST(ParallelParts, EveryPartRunsOnceAndEachJoinFollowsItsPart) {
  for (size_t threads : {1, 2, 8}) {
    for (size_t parts : {0, 1, 3, 40}) {
      std::vector<std::atomic<int>> ran(parts);
      std::vector<size_t> joined;
      run_parts(
          parts, threads, [&](size_t k) { ++ran[k]; },
          [&](size_t k) {
            EXPECT_EQ(ran[k], 1) << k;  // the part's writes are seen
            joined.push_back(k);
          });
      std::vector<size_t> in_order(parts);
      for (size_t k = 0; k < parts; ++k) in_order[k] = k;
      EXPECT_EQ(joined, in_order) << parts << " parts on " << threads;
      for (size_t k = 0; k < parts; ++k) EXPECT_EQ(ran[k], 1) << k << " of " << parts;
    }
  }
}

TEST(ParallelParts, TheFirstFailureInOrderIsRethrownOnceStartedPartsFinish) {
  struct Case {
    const char* name;
    size_t failing_part, failing_join;
    const char* want;
  } cases[] = {{"parts 2 and 4 fail", 2, 99, "part 2"}, {"join 1 fails before part 2", 2, 1, "join 1"},
               {"part 0 fails", 0, 0, "part 0"}};
  for (const auto& c : cases) {
    for (size_t threads : {1, 8}) {
      std::atomic<int> running = 0;
      try {
        run_parts(
            6, threads,
            [&](size_t k) {
              ++running;
              if (k == c.failing_part || k == 4) {
                --running;
                throw std::runtime_error("part " + std::to_string(k));
              }
              --running;
            },
            [&](size_t k) {
              if (k == c.failing_join) throw std::runtime_error("join " + std::to_string(k));
            });
        ADD_FAILURE() << c.name << ": no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.want) << c.name << " on " << threads;
      }
      EXPECT_EQ(running, 0) << c.name << ": a part still runs";
    }
  }
}

// Every helper is started, not only the one the caller submits: as many parts as threads run at
// once. Each part waits (for a long while at most) until all have arrived.
TEST(ParallelParts, AsManyPartsAsThreadsRunAtOnce) {
  for (size_t threads : {2, 3, 8}) {
    std::atomic<size_t> arrived = 0, met = 0;
    run_parts(threads, threads, [&](size_t) {
      ++arrived;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (arrived < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (arrived == threads) ++met;
    });
    EXPECT_EQ(met, threads) << threads << " threads";
  }
}

// A pass split inside a pool job (a tool's callback verifying a proposal) runs all its parts.
TEST(ParallelParts, APassSplitInsideAPoolJobFinishes) {
  std::atomic<int> ran = 0;
  std::latch done(1);
  async::shared_runtime().blocking_pool().submit([&] {
    run_parts(8, 8, [&](size_t) { ++ran; });
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(ran, 8);
}

}  // namespace
}  // namespace vek
