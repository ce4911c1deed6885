// Sleeps and time limits for coroutines. A time limit races the work against a timer; when the
// timer wins, the work is cancelled where it waits and unwinds from there (its RAII guards give
// back their locks) before the limited call returns. Work that finishes without waiting wins
// even against a limit of zero. Any coroutine on any executor may use these.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/async/deadline.hpp"
#include "vek-base/async/task.hpp"

namespace vek::async {

// Suspends the caller for `d` (saturating: an overlong wait sleeps until the clock's end).
boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// Runs `work` until `deadline`; no deadline means no limit. Yields the result, or nothing when
// the deadline passed first (for void work: true when it finished). Exceptions of the work
// pass through.
template <class T>
auto with_deadline(std::optional<Clock::time_point> deadline, boost::asio::awaitable<T> work)
    -> boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  if (!deadline) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return true;
    } else {
      co_return co_await std::move(work);
    }
  }
  // The work is started first, so work that does not wait is done before the timer is armed.
  // Whichever finishes first cancels the other, and the race ends once both have stopped.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, work_error, value, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::wrap_optional(std::move(work)), boost::asio::deferred),
          boost::asio::co_spawn(ex, sleep_until(*deadline), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_error;
  const bool finished = order[0] == 0;
  if (finished && work_error) std::rethrow_exception(work_error);
  if constexpr (std::is_void_v<T>) {
    co_return finished;
  } else {
    if (!finished) co_return std::nullopt;
    co_return std::move(*value);
  }
}

template <class T>
auto with_timeout(Clock::duration limit, boost::asio::awaitable<T> work) {
  return with_deadline(saturating_add(Clock::now(), limit), std::move(work));
}

}  // namespace vek::async
