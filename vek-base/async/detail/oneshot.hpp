// A single result handed from one thread to one waiting coroutine: the waiter may come before
// or after the result, and a cancelled wait leaves at once while the result is dropped when it
// comes. Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "vek-base/error.hpp"
#include "vek-base/mutex.hpp"

namespace vek::async::detail {

// Hands over the result by letting whichever side comes second do the delivery: `finish` stores
// the outcome when no handler waits yet, and `start` stores the handler when no outcome is there
// yet. `cancel_wait` competes with `finish` for that stored handler. All three decide under
// `mutex_`, take what they need out of the shared fields, and unlock before calling the handler,
// which posts the completion to the waiter's executor. An instance must be owned by a
// `shared_ptr`, since `async_wait` calls `shared_from_this`.
template <class V>
class OneShot : public std::enable_shared_from_this<OneShot<V>> {
 public:
  // Posts the waiting handler to its own executor with the outcome.
  using Handler = std::move_only_function<void(std::exception_ptr, std::optional<V>)>;

  void set_value(V value) { finish(nullptr, std::move(value)); }
  void set_exception(std::exception_ptr e) { finish(std::move(e), std::nullopt); }

  bool done() const {
    MutexLock lock(mutex_);
    return done_;
  }

  // Completes with (exception, value) once the result is there; with operation_aborted when
  // the wait is cancelled first.
  template <class Token>
  auto async_wait(Token&& token) {
    // Some tokens, `use_awaitable` among them, start the operation later than this call, so the
    // lambda owns a reference that keeps the object alive until `start` runs.
    return boost::asio::async_initiate<Token, void(std::exception_ptr, std::optional<V>)>(
        [self = this->shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Handler complete = [h = std::move(handler)](std::exception_ptr e, std::optional<V> v) mutable {
            // Read before `h` is moved into `append`. Posting means the thread that sets the
            // result never runs the waiter's code inside `set_value`.
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, boost::asio::append(std::move(h), std::move(e), std::move(v)));
          };
          self->start(std::move(complete), slot);
        },
        token);
  }

 private:
  static void deliver(Handler h, std::exception_ptr e, std::optional<V> v) {
    h(std::move(e), std::move(v));
  }

  void start(Handler h, boost::asio::cancellation_slot slot) {
    MutexLock lock(mutex_);
    if (done_ && !delivered_) {
      delivered_ = true;
      auto e = std::move(error_);
      auto v = std::move(value_);
      lock.unlock();
      deliver(std::move(h), std::move(e), std::move(v));
      return;
    }
    if (done_) {
      lock.unlock();
      deliver(std::move(h),
              std::make_exception_ptr(vek::Panic("the result of this task was already taken")),
              std::nullopt);
      return;
    }
    // Assigned while `mutex_` is held and before the waiter is stored: a cancellation firing on
    // another thread in between blocks in `cancel_wait` until the handler is there to take. The
    // weak pointer keeps the slot from prolonging this object's life.
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel_wait();
      });
    }
    waiter_.emplace(std::move(h));
  }

  void cancel_wait() {
    MutexLock lock(mutex_);
    // Empty when `finish` took the handler first; the result then wins and the cancellation does
    // nothing, so a handler is called only once.
    if (!waiter_) return;
    Handler h = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    deliver(std::move(h),
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
            std::nullopt);
  }

  void finish(std::exception_ptr e, std::optional<V> v) {
    MutexLock lock(mutex_);
    // The first outcome stands; a later value or exception is discarded.
    if (done_) return;
    done_ = true;
    if (!waiter_) {
      error_ = std::move(e);
      value_ = std::move(v);
      return;
    }
    // Marks the outcome as used up, so a later wait gets the panic from `start` instead of an
    // empty value.
    delivered_ = true;
    Handler h = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    deliver(std::move(h), std::move(e), std::move(v));
  }

  mutable vek::Mutex mutex_;
  bool done_ GUARDED_BY(mutex_) = false;
  bool delivered_ GUARDED_BY(mutex_) = false;
  std::exception_ptr error_ GUARDED_BY(mutex_);
  std::optional<V> value_ GUARDED_BY(mutex_);
  std::optional<Handler> waiter_ GUARDED_BY(mutex_);
};

}  // namespace vek::async::detail
