// The once-cell: one initialisation under concurrency, and a retry after a failed or
// cancelled one.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek-base/async/asio.hpp"

namespace vek::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Drives one cell through `block_on` and spawned tasks, checking how often initialisers run and
// what `get` shows afterwards. The first test races 64 tasks for an empty cell; the second takes
// one cell through a throw, a timeout and an error before a success.
TEST(OnceCell, ConcurrentCallersInitialiseOnce) {
  OnceCell<std::string> cell;
  std::atomic<int> runs = 0;
  auto init = [&]() -> awaitable<std::string> {
    ++runs;
    // Suspends while holding the cell's lock, giving the other tasks time to arrive and queue.
    co_await sleep_for(10ms);
    co_return std::string("value");
  };
  auto user = [&]() -> awaitable<const std::string*> { co_return co_await cell.get_or_init(init); };
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<JoinHandle<const std::string*>> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(spawn(user()));
  std::vector<const std::string*> seen;
  // Joining every task also keeps `cell`, `init` and `user` alive for as long as the coroutines
  // refer to them.
  for (auto& t : tasks) seen.push_back(block_on(t.join()));
  EXPECT_EQ(runs, 1);
  for (auto* p : seen) EXPECT_EQ(p, cell.get());
  EXPECT_EQ(*cell.get(), "value");
}

TEST(OnceCell, AFailedOrCancelledInitialiserLetsTheNextOneRun) {
  OnceCell<int> cell;
  auto throws = []() -> awaitable<int> {
    throw std::runtime_error("no");
    // Unreachable, but it makes the lambda a coroutine, so the exception surfaces at the
    // `co_await` inside `get_or_init`.
    co_return 0;
  };
  EXPECT_THROW(block_on(cell.get_or_init(throws)), std::runtime_error);
  auto hangs = []() -> awaitable<int> {
    co_await sleep_for(std::chrono::hours(1));
    co_return 0;
  };
  EXPECT_EQ(block_on(with_timeout(5ms, cell.get_or_init(hangs))), std::nullopt);
  EXPECT_EQ(cell.get(), nullptr);

  auto fails = []() -> awaitable<Result<int>> { co_return vek::fail("not yet"); };
  auto r = block_on(cell.get_or_try_init(fails));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not yet");

  auto works = []() -> awaitable<Result<int>> { co_return 5; };
  auto ok = block_on(cell.get_or_try_init(works));
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, 5);
  auto other = []() -> awaitable<int> { co_return 6; };
  EXPECT_EQ(*block_on(cell.get_or_init(other)), 5);  // set once, never changed
}

}  // namespace
}  // namespace vek::async
