// Waiting on the shared asynchronous runtime from an entry point. The released form lets other
// Python threads run during the wait; the held form keeps the interpreter lock; the
// interruptible form is the released one that also answers signals. Each is refused with a
// RuntimeError on a thread that already drives asynchronous work, such as a Python callback
// the runtime is running: the wait could need what the callback's caller holds (a tool that
// executes a proposal on its own runtime would wait for its caller's execution lock).
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/async/runtime.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-python/py.hpp"

namespace vek::py {

// Sets RuntimeError with the nested-wait text and throws PythonErrorSet on a thread that drives
// asynchronous work; does nothing elsewhere. Waits check it first; an entry point that takes a
// lock before it waits checks it before the lock.
inline void refuse_nested_wait() {
  if (async::current_thread_role() == async::ThreadRole::none) return;
  raise_runtime(async::kNestedWaitMessage);
  throw PythonErrorSet{};
}

template <class T>
T wait_released(boost::asio::awaitable<T> work) {
  refuse_nested_wait();
  GilReleaser gil;
  async::WaitHooks hooks{[&] { gil.release(); }, [&] { gil.reacquire(); }};
  return async::block_on(std::move(work), hooks);
}

template <class T>
T wait_held(boost::asio::awaitable<T> work) {
  refuse_nested_wait();
  return async::block_on(std::move(work));
}

namespace detail {

// How often a released wait looks for a signal (Ctrl-C) to hand to Python.
inline constexpr std::chrono::milliseconds kSignalPoll{100};

// Ends once a signal handler raised, with its exception taken into `raised`: none stays pending
// while the cancelled work unwinds, which may still call a callback on this thread.
inline boost::asio::awaitable<void> watch_signals(GilReleaser& gil, std::optional<PythonBaseException>& raised) {
  for (;;) {
    co_await async::sleep_for(kSignalPoll);
    gil.reacquire();
    if (PyErr_CheckSignals() != 0) raised = PythonBaseException::take();
    gil.release();
    if (raised) co_return;
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> until_signal(boost::asio::awaitable<T> work, GilReleaser& gil,
                                                      std::optional<PythonBaseException>& raised) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_error, value, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, async::detail::wrap_optional(std::move(work)), asio::deferred),
          asio::co_spawn(ex, watch_signals(gil, raised), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] != 0) co_return std::nullopt;  // the work was cancelled where it waited
  if (work_error) std::rethrow_exception(work_error);
  co_return std::move(*value);
}

}  // namespace detail

// `wait_released` for long calls, which stops on a signal: a handler that raises (Ctrl-C's
// KeyboardInterrupt) cancels the work where it waits, so it lets go of its locks, and the
// handler's exception is thrown to the entry point's guard, which raises it. Signals are looked
// at every 100 ms, on the main thread only, as Python handles them. Work the call handed to the
// blocking pool (a download, a model's compute) is asked to stop by that cancellation and gives
// up at its next step (vek-base/async/stop.hpp); the exception does not wait for it.
template <class T>
T wait_interruptible(boost::asio::awaitable<T> work) {
  refuse_nested_wait();
  std::optional<PythonBaseException> raised;
  std::optional<T> out;
  {
    GilReleaser gil;
    async::WaitHooks hooks{[&] { gil.release(); }, [&] { gil.reacquire(); }};
    out = async::block_on(detail::until_signal(std::move(work), gil, raised), hooks);
  }
  if (!out) throw std::move(*raised);
  return std::move(*out);
}

}  // namespace vek::py
