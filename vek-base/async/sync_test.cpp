// Mutex, FIFO read-write lock and semaphore: exclusion, arrival order, and cancellation that
// gives locks back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vek-base/async/asio.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-base/async/task_group.hpp"

namespace vek::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Log = std::vector<std::string>;

bool contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// Keeps the caller waiting until `entry` is logged (bounded, so a fault fails instead of hangs).
awaitable<void> until_logged(const Log& log, std::string entry) {
  for (int i = 0; i < 10'000 && !contains(log, entry); ++i) co_await sleep_for(1ms);
}

// A timed-out holder unwinds where it waits and gives the lock back; a timed-out waiter leaves
// the queue and takes nothing.
TEST(Mutex, TimeoutReleasesAHeldLockAndAWaitingOne) {
  Mutex m;
  auto holds_forever = [](Mutex& m) -> awaitable<void> {
    auto guard = co_await m.lock();
    co_await sleep_for(std::chrono::hours(24));
  };
  EXPECT_FALSE(block_on(with_timeout(20ms, holds_forever(m))));
  auto take = [](Mutex& m) -> awaitable<bool> {
    auto guard = co_await m.lock();
    co_return guard.holds();
  };
  EXPECT_EQ(block_on(with_timeout(10s, take(m))), true);

  // Holder, a waiter that times out, and a waiter behind it that must still get the lock.
  auto scenario = [](Mutex& m) -> awaitable<Log> {
    Log log;
    auto holder = [](Mutex& m, Log& log) -> awaitable<void> {
      auto guard = co_await m.lock();
      co_await until_logged(log, "impatient gave up");
      log.push_back("holder done");
    };
    auto impatient = [](Mutex& m, Log& log) -> awaitable<void> {
      auto got = co_await with_timeout(5ms, m.lock());
      log.push_back(got ? "impatient locked" : "impatient gave up");
    };
    auto patient = [](Mutex& m, Log& log) -> awaitable<void> {
      auto guard = co_await m.lock();
      log.push_back("patient locked");
    };
    std::vector<awaitable<void>> works;
    works.push_back(holder(m, log));
    works.push_back(impatient(m, log));
    works.push_back(patient(m, log));
    co_await join_all(std::move(works));
    co_return log;
  };
  EXPECT_EQ(block_on(scenario(m)),
            (Log{"impatient gave up", "holder done", "patient locked"}));
  EXPECT_EQ(block_on(with_timeout(10s, take(m))), true);
}

// Coroutines on several threads (workers and blocked callers) never hold the lock together.
TEST(Mutex, ExcludesAcrossThreads) {
  Mutex m;
  std::atomic<int> inside = 0, most = 0, total = 0;
  auto critical = [&]() -> awaitable<void> {
    auto guard = co_await m.lock();
    int now = ++inside;
    most = std::max(most.load(), now);
    co_await sleep_for(0ms);  // suspend while holding it
    ++total;
    --inside;
  };
  auto batch = [&]() -> awaitable<void> {
    std::vector<awaitable<void>> works;
    for (int i = 0; i < 50; ++i) works.push_back(critical());
    co_await join_all(std::move(works));
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(batch()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { block_on(batch()); });
  for (auto& t : threads) t.join();
  for (auto& t : tasks) block_on(t.join());
  EXPECT_EQ(total, 400);
  EXPECT_EQ(most, 1);
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  RwLock lock;
  auto reader = [](RwLock& l, Log& log, std::string name, Clock::duration hold,
                   std::string hold_until = "") -> awaitable<void> {
    auto guard = co_await l.read();
    log.push_back(name + " in");
    co_await sleep_for(hold);
    if (!hold_until.empty()) co_await until_logged(log, hold_until);
    log.push_back(name + " out");
  };
  auto writer = [](RwLock& l, Log& log, std::string name) -> awaitable<void> {
    auto guard = co_await l.write();
    log.push_back(name + " in");
    co_await sleep_for(5ms);
    log.push_back(name + " out");
  };
  // Each work runs until its first wait in this order: r1 takes the lock, w queues, r2 queues
  // behind w although the lock is only read-held.
  auto fifo = [&]() -> awaitable<Log> {
    Log log;
    std::vector<awaitable<void>> works;
    works.push_back(reader(lock, log, "r1", 20ms));
    works.push_back(writer(lock, log, "w"));
    works.push_back(reader(lock, log, "r2", 0ms));
    works.push_back(reader(lock, log, "r3", 0ms));
    co_await join_all(std::move(works));
    co_return log;
  };
  const Log order = block_on(fifo());
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ((Log(order.begin(), order.begin() + 4)), (Log{"r1 in", "r1 out", "w in", "w out"}));
  // r2 and r3 were let in together after the writer.
  EXPECT_EQ(order[4], "r2 in");
  EXPECT_EQ(order[5], "r3 in");

  auto shared = [&]() -> awaitable<Log> {
    Log log;
    std::vector<awaitable<void>> works;
    works.push_back(reader(lock, log, "a", 10ms));
    works.push_back(reader(lock, log, "b", 10ms));
    co_await join_all(std::move(works));
    co_return log;
  };
  const Log both = block_on(shared());
  EXPECT_EQ(both[0], "a in");
  EXPECT_EQ(both[1], "b in");

  // A writer that gives up waiting lets the readers queued behind it in.
  auto cancelled_writer = [&]() -> awaitable<Log> {
    Log log;
    auto impatient = [](RwLock& l, Log& log) -> awaitable<void> {
      auto got = co_await with_timeout(5ms, l.write());
      log.push_back(got ? "w in" : "w gave up");
    };
    std::vector<awaitable<void>> works;
    works.push_back(reader(lock, log, "r1", 0ms, "r2 out"));
    works.push_back(impatient(lock, log));
    works.push_back(reader(lock, log, "r2", 0ms));
    co_await join_all(std::move(works));
    co_return log;
  };
  const Log c = block_on(cancelled_writer());
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ((Log(c.begin(), c.begin() + 4)), (Log{"r1 in", "w gave up", "r2 in", "r2 out"}));
  EXPECT_EQ(c[4], "r1 out");
}

// A free lock is taken without waiting; a held one, or one with a queue, is refused by the
// non-waiting forms, which never jump the queue.
TEST(Mutex, TryFormsTakeOnlyAFreeUnqueuedLock) {
  Mutex m;
  MutexGuard first = m.try_lock();
  ASSERT_TRUE(first.holds());
  EXPECT_FALSE(m.try_lock().holds());
  first.release();
  EXPECT_TRUE(m.try_lock().holds());

  RwLock rw;
  ReadGuard r1 = rw.try_read();
  EXPECT_TRUE(r1.holds() && rw.try_read().holds());
  EXPECT_FALSE(rw.try_write().holds());
  // A writer queued behind the reader holds back readers that come after it, try_read too.
  auto scenario = [&]() -> awaitable<Log> {
    Log log;
    auto writer = [](RwLock& l, Log& log) -> awaitable<void> {
      auto guard = co_await l.write();
      log.push_back("writer in");
    };
    auto prober = [](RwLock& l, Log& log, ReadGuard& r1) -> awaitable<void> {
      log.push_back(l.try_read().holds() ? "read jumped the queue" : "read refused");
      r1.release();
      co_return;
    };
    std::vector<awaitable<void>> works;
    works.push_back(writer(rw, log));
    works.push_back(prober(rw, log, r1));
    co_await join_all(std::move(works));
    co_return log;
  };
  EXPECT_EQ(block_on(scenario()), (Log{"read refused", "writer in"}));
  EXPECT_TRUE(rw.try_write().holds());
}

TEST(Guarded, ValueOnlyThroughTheGuard) {
  Guarded<std::vector<int>> g;
  auto run = [&]() -> awaitable<void> {
    {
      auto v = co_await g.lock();
      v->push_back(1);
      EXPECT_FALSE(g.try_lock());  // held
    }
    auto again = g.try_lock();
    EXPECT_TRUE(again && (*again)->size() == 1u);
  };
  block_on(run());
  RwGuarded<int> rw(5);
  auto reader = rw.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader, 5);
  EXPECT_FALSE(rw.try_write());
}

// One wait joins every started work, those that finished at once and those that waited;
// failures come back in start order, and a cancelled wait cancels the works still running.
TEST(TaskGroup, JoinsAllAndRethrowsTheFirstFailure) {
  auto scenario = [](Log& log) -> awaitable<void> {
    TaskGroup group(co_await boost::asio::this_coro::executor);
    // Each work finishes once `after` others have, so the order holds however slow the machine.
    auto work = [](Log& log, std::string name, size_t after, bool fail) -> awaitable<void> {
      while (log.size() < after) co_await sleep_for(1ms);
      log.push_back(name);
      if (fail) throw std::runtime_error(name);
    };
    group.start(work(log, "slow", 3, false));
    group.start(work(log, "at once", 0, false));
    group.start(work(log, "fails later", 2, true));
    group.start(work(log, "fails first", 1, true));
    co_await group.wait();
  };
  Log log;
  try {
    block_on(scenario(log));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "fails later");
  }
  EXPECT_EQ(log, (Log{"at once", "fails first", "fails later", "slow"}));

  auto cancelled = []() -> awaitable<bool> {
    TaskGroup group(co_await boost::asio::this_coro::executor);
    group.start(sleep_for(std::chrono::hours(1)));
    co_return co_await with_timeout(10ms, group.wait());
  };
  EXPECT_FALSE(block_on(cancelled()));
}

TEST(Semaphore, CountsPermitsInArrivalOrder) {
  Semaphore sem(2);
  auto scenario = [&]() -> awaitable<Log> {
    Log log;
    auto take = [](Semaphore& s, Log& log, std::string name, size_t n) -> awaitable<void> {
      auto permit = co_await s.acquire(n);
      log.push_back(name);
      co_await sleep_for(5ms);
    };
    std::vector<awaitable<void>> works;
    works.push_back(take(sem, log, "one", 1));
    works.push_back(take(sem, log, "three", 3));  // waits for add_permits
    works.push_back(take(sem, log, "small", 1));  // would fit, but is behind "three"
    auto adder = [](Semaphore& s, Log& log) -> awaitable<void> {
      co_await sleep_for(20ms);
      log.push_back("add");
      s.add_permits(2);
    };
    works.push_back(adder(sem, log));
    co_await join_all(std::move(works));
    co_return log;
  };
  EXPECT_EQ(block_on(scenario()), (Log{"one", "add", "three", "small"}));
  EXPECT_EQ(sem.available(), 4u);

  // A cancelled acquisition takes nothing.
  auto starve = [&]() -> awaitable<bool> {
    co_return (co_await with_timeout(5ms, sem.acquire(10))).has_value();
  };
  EXPECT_FALSE(block_on(starve()));
  EXPECT_EQ(sem.available(), 4u);
}

}  // namespace
}  // namespace vek::async
