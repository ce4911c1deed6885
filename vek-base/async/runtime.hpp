// The process-wide asynchronous runtime and the bridge from synchronous code into it.
//
// `shared_runtime()` builds the runtime on first use and never shuts it down: an io_context
// run by one worker thread per processor, and a growable blocking pool. It is safe to call
// from any thread; concurrent first callers build it once.
//
// `block_on` runs a coroutine to completion on the calling thread, on an io_context of its
// own, and returns its result (or rethrows what it threw). Any number of threads may block at
// once. A thread that already drives asynchronous work (a worker, a thread inside `block_on`,
// a blocking-pool job) may not block again: it gets a vek::Panic instead of a deadlock.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <cxxabi.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/async/detail/blocking_pool.hpp"
#include "vek-base/async/detail/oneshot.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/async/thread_role.hpp"

namespace vek::async {

namespace asio = boost::asio;

// The message of the nested-wait panic.
inline constexpr const char* kNestedWaitMessage =
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.";

class Runtime {
 public:
  // The io_context the worker threads run; for timers and sockets that are not bound to a task.
  asio::io_context& io_context() { return io_; }
  // A fresh strand on the workers: what one spawned task runs on, so its own parts never run
  // on two threads at once.
  asio::any_io_executor task_executor();
  BlockingPool& blocking_pool() { return pool_; }
  size_t worker_count() const { return workers_; }

 private:
  friend Runtime& shared_runtime();
  Runtime();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool pool_;
  size_t workers_ = 0;
};

// The runtime, built on the first call. A failure to build it panics with "failed to build the
// asynchronous runtime: {}" and leaves the slot empty, so the next call tries again.
Runtime& shared_runtime();
// Whether the runtime has been built yet; never builds it.
bool shared_runtime_started();

// Called around the wait of `block_on`: `before_wait` once the caller's checks have passed and
// before the runtime is reached, `after_wait` when the wait is over (also when the work threw
// or the runtime could not be built). The Python binding releases and retakes the interpreter
// lock here. Neither may throw once `before_wait` has returned.
struct WaitHooks {
  std::function<void()> before_wait;
  std::function<void()> after_wait;
};

namespace detail {
void drive(asio::awaitable<void> work, const WaitHooks* hooks);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

// Runs `work` on the calling thread until it completes and returns its result; what it throws
// is rethrown. Without hooks nothing else happens around the wait (the held form); with hooks
// they bracket it (the released form). Panics when the thread already drives asynchronous work.
template <class T>
T block_on(asio::awaitable<T> work, const WaitHooks* hooks = nullptr) {
  if constexpr (std::is_void_v<T>) {
    detail::drive(std::move(work), hooks);
  } else {
    std::optional<T> out;
    detail::drive(detail::store_into(std::move(work), out), hooks);
    return std::move(*out);
  }
}
template <class T>
T block_on(asio::awaitable<T> work, const WaitHooks& hooks) {
  return block_on(std::move(work), &hooks);
}

namespace detail {
template <class T>
asio::awaitable<T> await_shot(std::shared_ptr<OneShot<Stored<T>>> shot) {
  auto v = co_await shot->async_wait(asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*v);
}
}  // namespace detail

// One result handed over from any thread to the one coroutine that waits for it. The waiter may
// come before or after the result; a cancelled wait resumes at once with operation_aborted and
// the result is dropped when it comes. Copies share the hand-over.
template <class T>
class Handoff {
 public:
  Handoff() : shot_(std::make_shared<detail::OneShot<detail::Stored<T>>>()) {}
  template <class... V>
  void set_value(V&&... v) const {
    shot_->set_value(detail::Stored<T>(std::forward<V>(v)...));
  }
  void set_exception(std::exception_ptr e) const { shot_->set_exception(std::move(e)); }
  // The result, or what was set as the exception; once.
  asio::awaitable<T> wait() const { return detail::await_shot<T>(shot_); }

 private:
  std::shared_ptr<detail::OneShot<detail::Stored<T>>> shot_;
};

namespace detail {
// The wait for a job: a wait that ends without its result asks the job to stop.
template <class T>
asio::awaitable<T> await_job(Handoff<T> result, StopUnlessFinished stop) {
  if constexpr (std::is_void_v<T>) {
    co_await result.wait();
    stop.finished();
  } else {
    T value = co_await result.wait();
    stop.finished();
    co_return value;
  }
}
}  // namespace detail

// Hands `fn()` to the blocking pool at once and yields an awaitable for its result (or its
// exception). What `fn` holds is released before its result is handed over. When the waiting
// coroutine is cancelled it resumes at once with operation_aborted, and `fn` is asked to stop
// (stop.hpp): long work gives up at its next step boundary, other work runs to its end; the
// result is dropped either way. Dropping the awaitable unawaited asks the same.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  Handoff<T> result;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  shared_runtime().blocking_pool().submit([result, stop, fn = std::optional<F>(std::move(fn))]() mutable {
    detail::JobStopScope scope(stop);
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn)();
        fn.reset();
        result.set_value();
      } else {
        T value = (*fn)();
        fn.reset();
        result.set_value(std::move(value));
      }
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it unwind
    } catch (...) {
      fn.reset();
      result.set_exception(std::current_exception());
    }
  });
  return detail::await_job<T>(std::move(result), detail::StopUnlessFinished(std::move(stop)));
}

}  // namespace vek::async
