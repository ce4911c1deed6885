// Spawned tasks and concurrent joins.
//
// `spawn` starts a coroutine as a task of its own on the runtime's workers (its own strand, so
// the task's parts never run on two threads at once) and hands back a `JoinHandle`. Dropping
// the handle detaches the task; it runs on. A handle is used by one owner at a time; it may be
// joined and aborted from any thread.
//
// `join_all` runs coroutines concurrently inside the calling coroutine, on its executor (no
// other thread), and yields their results in the order given, whatever the order they finish.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/async/detail/oneshot.hpp"
#include "vek-base/async/runtime.hpp"

namespace vek::async {

namespace detail {

template <class V>
struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  std::shared_ptr<OneShot<V>> result = std::make_shared<OneShot<V>>();
  asio::cancellation_signal cancel;  // emitted only on `executor`
  bool finished = false;             // touched only on `executor`
};

template <class T>
asio::awaitable<std::optional<Stored<T>>> wrap_optional(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Value = detail::Stored<T>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<Value>> s) : state_(std::move(s)) {}

  // Waits for the task and yields its result, or rethrows what it threw (an aborted task throws
  // boost::system::system_error with operation_aborted). The result can be taken once.
  // Cancelling the join leaves the task running.
  asio::awaitable<T> join() {
    auto v = co_await state_->result->async_wait(asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*v);
  }

  // Asks the task to stop: it is cancelled where it waits next and unwinds from there.
  void abort() {
    if (!state_) return;
    asio::post(state_->executor, [s = state_] {
      if (!s->finished) s->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return state_ && state_->result->done(); }

 private:
  std::shared_ptr<detail::TaskState<Value>> state_;
};

// Starts `work` as a task of its own on the shared runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> work) {
  using V = detail::Stored<T>;
  auto state = std::make_shared<detail::TaskState<V>>(shared_runtime().task_executor());
  asio::co_spawn(state->executor, detail::wrap_optional(std::move(work)),
                 asio::bind_cancellation_slot(
                     state->cancel.slot(),
                     [state](std::exception_ptr e, std::optional<V> v) {
                       state->finished = true;
                       if (e) {
                         state->result->set_exception(std::move(e));
                       } else {
                         state->result->set_value(std::move(*v));
                       }
                     }));
  return JoinHandle<T>(std::move(state));
}

// Runs all of `works` at once on the caller's executor and yields their results in the given
// order once every one has finished; none is cancelled because another failed. If any threw,
// the first of them in the given order is rethrown after all have finished. Cancelling the
// join cancels every work still running.
template <class T>
auto join_all(std::vector<asio::awaitable<T>> works)
    -> asio::awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
  if (works.empty()) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::vector<T>{};
    }
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, detail::wrap_optional(std::move(works.front())),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(works.size());
  for (auto& w : works) ops.push_back(asio::co_spawn(ex, detail::wrap_optional(std::move(w)), asio::deferred));
  auto [order, errors, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    co_return out;
  }
}

}  // namespace vek::async
