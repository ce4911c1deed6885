// The shared runtime, block_on and its nested-wait refusal, spawned tasks, join_all, timers
// and time limits, the blocking hand-off.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vek-base/async/asio.hpp"
#include "vek-base/async/block_in_place.hpp"

namespace vek::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> answer_after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST(BlockOn, ReturnsResultRethrowsAndRunsHooksAroundTheWait) {
  EXPECT_EQ(block_on(answer_after(0ms, 7)), 7);

  std::vector<std::string> trace;
  WaitHooks hooks{[&] { trace.push_back("before"); }, [&] { trace.push_back("after"); }};
  auto work = [&]() -> awaitable<int> {
    trace.push_back("work");
    co_return 1;
  };
  EXPECT_EQ(block_on(work(), hooks), 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "work", "after"}));

  // The lock is retaken also when the work fails.
  trace.clear();
  auto failing = []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(block_on(failing(), hooks), std::runtime_error);
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(shared_runtime_started());
}

// A thread that drives asynchronous work and blocks again is refused, from every kind of
// driving thread, and the refusal happens before the hooks (the caller's lock stays as it was).
TEST(BlockOn, NestedWaitPanicsOnEveryDrivingThread) {
  auto nested = []() -> awaitable<std::string> {
    try {
      block_on(answer_after(0ms, 1));
    } catch (const vek::Panic& p) {
      co_return p.what();
    }
    co_return "no panic";
  };
  EXPECT_EQ(block_on(nested()), kNestedWaitMessage);                  // inside block_on
  EXPECT_EQ(block_on(spawn(nested()).join()), kNestedWaitMessage);    // on a worker
  auto from_pool = []() -> awaitable<std::string> {
    co_return co_await spawn_blocking([] {
      try {
        block_on(answer_after(0ms, 1));
      } catch (const vek::Panic& p) {
        return std::string(p.what());
      }
      return std::string("no panic");
    });
  };
  EXPECT_EQ(block_on(from_pool()), kNestedWaitMessage);  // in a blocking job

  int hooks_run = 0;
  WaitHooks hooks{[&] { ++hooks_run; }, [&] { ++hooks_run; }};
  auto nested_with_hooks = [&]() -> awaitable<bool> {
    try {
      block_on(answer_after(0ms, 1), hooks);
    } catch (const vek::Panic&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(block_on(nested_with_hooks()));
  EXPECT_EQ(hooks_run, 0);
  // The thread is free again afterwards.
  EXPECT_EQ(current_thread_role(), ThreadRole::none);
  EXPECT_EQ(block_on(answer_after(0ms, 2)), 2);
}

// Where block_on refuses, block_in_place finishes the work on the driving thread itself, timers
// and blocking jobs included, and gives the thread its role back.
TEST(BlockInPlace, FinishesWorkOnEveryDrivingThread) {
  auto in_place = []() -> awaitable<int> {
    int v = block_in_place(answer_after(1ms, 3));
    v += block_in_place(spawn_blocking([] { return 4; }));
    EXPECT_NE(current_thread_role(), ThreadRole::none);
    co_return v;
  };
  EXPECT_EQ(block_on(in_place()), 7);
  EXPECT_EQ(block_on(spawn(in_place()).join()), 7);
  auto failing = []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  auto rethrown = [&]() -> awaitable<bool> {
    try {
      block_in_place(failing());
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(block_on(rethrown()));
  EXPECT_EQ(current_thread_role(), ThreadRole::none);
}

TEST(BlockOn, ManyThreadsBlockAtOnce) {
  std::atomic<int> sum = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { sum += block_on(answer_after(5ms, i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 120);
}

// Threads that end hand their wait contexts on to later ones: every wait of a later round,
// nested waits included, still waits for its work.
TEST(BlockOn, ThreadsThatComeAfterOthersEndedWaitForTheirWork) {
  auto nested = [](int v) -> awaitable<int> {
    co_await sleep_for(1ms);
    co_return block_in_place(answer_after(2ms, v)) + 1;
  };
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> sum = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) sum += block_on(nested(i));
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum, 3 * (28 + 8)) << "round " << round;
  }
}

// Made before the thread's first wait, so it is destroyed after the thread's wait contexts.
struct WaitsAsTheThreadEnds {
  std::atomic<int>* out = nullptr;
  ~WaitsAsTheThreadEnds() {
    if (out) *out = block_on(answer_after(1ms, 7));
  }
};
thread_local WaitsAsTheThreadEnds t_waits_as_thread_ends;

TEST(BlockOn, AWaitFromALateThreadLocalDestructorCompletes) {
  std::atomic<int> late = 0;
  std::thread([&] {
    t_waits_as_thread_ends.out = &late;
    EXPECT_EQ(block_on(answer_after(1ms, 1)), 1);
  }).join();
  EXPECT_EQ(late, 7);
}

TEST(Spawn, TasksRunOnWorkersAndJoinYieldsResultOrException) {
  auto where = []() -> awaitable<ThreadRole> {
    co_await sleep_for(1ms);
    co_return current_thread_role();
  };
  EXPECT_EQ(block_on(spawn(where()).join()), ThreadRole::worker);

  auto failing = []() -> awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("task failed");
  };
  auto h = spawn(failing());
  EXPECT_THROW(block_on(h.join()), std::runtime_error);

  // A detached task keeps running after its handle is gone.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto sets = [](std::shared_ptr<std::atomic<bool>> f) -> awaitable<void> {
    co_await sleep_for(1ms);
    *f = true;
  };
  { auto dropped = spawn(sets(flag)); }
  auto wait_flag = [](std::shared_ptr<std::atomic<bool>> f) -> awaitable<bool> {
    for (int i = 0; i < 10'000 && !*f; ++i) co_await sleep_for(1ms);
    co_return f->load();
  };
  EXPECT_TRUE(block_on(wait_flag(flag)));
}

TEST(Spawn, AbortCancelsTheTaskWhereItWaits) {
  auto forever = []() -> awaitable<int> {
    co_await sleep_for(std::chrono::hours(24));
    co_return 1;
  };
  auto h = spawn(forever());
  h.abort();
  try {
    block_on(h.join());
    FAIL() << "an aborted task yielded a value";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_TRUE(h.is_finished());
}

// Many timers joined together finish in about one timer's time: the bound is generous (a
// serial run would take 200 × 50 ms = 10 s).
TEST(JoinAll, ManyTimersRunTogetherAndResultsKeepTheirOrder) {
  std::vector<awaitable<int>> works;
  for (int i = 0; i < 200; ++i) works.push_back(answer_after(50ms, i));
  const auto start = Clock::now();
  auto results = block_on(join_all(std::move(works)));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(results.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i], i);

  // Order of the inputs, not of completion; and all run on the caller's thread.
  auto on_thread = [](Clock::duration d, std::thread::id* seen) -> awaitable<int> {
    co_await sleep_for(d);
    *seen = std::this_thread::get_id();
    co_return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::thread::id a, b, c;
  std::vector<awaitable<int>> mixed;
  mixed.push_back(on_thread(30ms, &a));
  mixed.push_back(on_thread(20ms, &b));
  mixed.push_back(on_thread(0ms, &c));
  EXPECT_EQ(block_on(join_all(std::move(mixed))), (std::vector<int>{30, 20, 0}));
  EXPECT_EQ(a, std::this_thread::get_id());
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);

  EXPECT_TRUE(block_on(join_all(std::vector<awaitable<int>>{})).empty());
}

TEST(JoinAll, AFailureCancelsNothingAndIsRethrownAfterAll) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto ok = [](std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
    co_await sleep_for(20ms);
    ++*n;
  };
  auto bad = []() -> awaitable<void> { throw std::runtime_error("bad"); co_return; };
  std::vector<awaitable<void>> works;
  works.push_back(ok(finished));
  works.push_back(bad());
  works.push_back(ok(finished));
  EXPECT_THROW(block_on(join_all(std::move(works))), std::runtime_error);
  EXPECT_EQ(*finished, 2);
}

TEST(Timeout, LimitCancelsSlowWorkAndLetsQuickWorkThrough) {
  EXPECT_EQ(block_on(with_timeout(10ms, answer_after(std::chrono::hours(1), 1))), std::nullopt);
  EXPECT_EQ(block_on(with_timeout(std::chrono::hours(1), answer_after(1ms, 2))), 2);
  // Work that does not wait wins even against a zero limit.
  auto immediate = []() -> awaitable<int> { co_return 3; };
  EXPECT_EQ(block_on(with_timeout(0ms, immediate())), 3);
  // No deadline (one beyond the clock) means no limit; an overlong limit saturates.
  EXPECT_EQ(block_on(with_deadline(deadline_after_ms(UINT64_MAX), answer_after(1ms, 4))), 4);
  EXPECT_EQ(block_on(with_timeout(Clock::duration::max(), answer_after(1ms, 5))), 5);
  auto void_work = []() -> awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
  EXPECT_FALSE(block_on(with_timeout(1ms, void_work())));
  auto throws = []() -> awaitable<int> { throw std::logic_error("inner"); co_return 0; };
  EXPECT_THROW(block_on(with_timeout(1s, throws())), std::logic_error);
}

TEST(SpawnBlocking, RunsOnThePoolAndAbandonsOnTimeout) {
  auto role = []() -> awaitable<ThreadRole> {
    co_return co_await spawn_blocking([] { return current_thread_role(); });
  };
  EXPECT_EQ(block_on(role()), ThreadRole::blocking_job);

  auto throws = []() -> awaitable<void> {
    co_await spawn_blocking([] { throw std::runtime_error("in pool"); });
  };
  EXPECT_THROW(block_on(throws()), std::runtime_error);

  // A time limit does not wait for a job that cannot be interrupted.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto job = [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
    return 1;
  };
  auto stuck = [](decltype(job) job) -> awaitable<int> { co_return co_await spawn_blocking(std::move(job)); };
  EXPECT_EQ(block_on(with_timeout(20ms, stuck(job))), std::nullopt);
  *release = true;
}

// A job that looks for stop requests between its steps, and tells how it ended.
struct StepsUntilStopped {
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);  // 1 stopped, 2 ran out
  int steps;
  int operator()() const {
    for (int i = 0; i < steps; ++i) {
      if (stop_requested()) {
        ended->store(1);
        return -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    ended->store(2);
    return steps;
  }
  // Generous bound: a job that never stops fails the expectation, not the run.
  int wait_end() const {
    for (int i = 0; i < 30'000 && ended->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    return ended->load();
  }
};

TEST(SpawnBlocking, AJobIsAskedToStopWhenItsWaitEndsWithoutItsResult) {
  EXPECT_FALSE(stop_requested());  // outside a job
  EXPECT_EQ(job_stop_flag(), nullptr);

  // Cancelled by a time limit.
  StepsUntilStopped limited{.steps = 60'000};
  auto wait = [](StepsUntilStopped job) -> awaitable<int> { co_return co_await spawn_blocking(job); };
  EXPECT_EQ(block_on(with_timeout(20ms, wait(limited))), std::nullopt);
  EXPECT_EQ(limited.wait_end(), 1);

  // Dropped without being awaited.
  StepsUntilStopped dropped{.steps = 60'000};
  { auto unawaited = spawn_blocking(dropped); }
  EXPECT_EQ(dropped.wait_end(), 1);

  // Awaited to its end: nothing is asked, and the flag stays down after the job.
  StepsUntilStopped whole{.steps = 3};
  auto flag = std::make_shared<StopFlag>();
  auto keep_flag = [](StepsUntilStopped job, std::shared_ptr<StopFlag> flag) -> awaitable<int> {
    co_return co_await spawn_blocking([job, flag] {
      *flag = job_stop_flag();
      return job();
    });
  };
  EXPECT_EQ(block_on(keep_flag(whole, flag)), 3);
  EXPECT_EQ(whole.ended->load(), 2);
  ASSERT_NE(*flag, nullptr);
  EXPECT_FALSE((*flag)->load());
}

TEST(Deadline, ArithmeticSaturates) {
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after_ms(UINT64_MAX, now), std::nullopt);
  EXPECT_EQ(deadline_after_ms(0, now), now);
  EXPECT_EQ(deadline_after_ms(1500, now), now + 1500ms);
  EXPECT_EQ(deadline_after_ms(1, Clock::time_point::max()), std::nullopt);
  EXPECT_EQ(saturating_ms(UINT64_MAX), Clock::duration::max());
  EXPECT_EQ(saturating_ms(250), Clock::duration(250ms));
  EXPECT_EQ(saturating_add(now, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(saturating_add(now, -5ms), now - 5ms);
  EXPECT_EQ(saturating_doubling(100ms, 0), Clock::duration(100ms));
  EXPECT_EQ(saturating_doubling(100ms, 2), Clock::duration(400ms));
  EXPECT_EQ(saturating_doubling(100ms, UINT64_MAX), Clock::duration::max());
  EXPECT_EQ(saturating_doubling(Clock::duration::zero(), 5), Clock::duration::zero());
}

}  // namespace
}  // namespace vek::async
