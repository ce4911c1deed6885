// Sleeping on the caller's executor.
#include "vek-base/async/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vek::async {

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  // This is a plain function, not a coroutine: the wake-up time is fixed when it is called, not
  // when the returned awaitable is first awaited.
  return sleep_until(saturating_add(Clock::now(), d));
}

}  // namespace vek::async
