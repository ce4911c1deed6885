// Values behind an asynchronous lock, reachable only through the guard that taking the lock
// returns: `auto log = co_await rt.event_log->lock(); log->append(...)`. So the compiler checks
// that nothing touches the value without its lock.
//
// `Guarded<T>` is an exclusive lock, `RwGuarded<T>` a FIFO read-write lock (readers get const
// access; a waiting writer holds back the readers that come after it). These are the two
// guarded types for coroutines; thread locks are vek-base/mutex.hpp's. Taking a free lock that
// nobody waits for never suspends; the `try_` forms never wait and answer an empty optional
// instead. Guards are movable, give the lock back when destroyed
// (also while an exception or a cancellation unwinds) and must not outlive their value. Both
// may be used from any number of coroutines on any threads at once.
//
// `without_lock` reaches the value with no lock at all: only for an owner that knows nobody else
// can reach it (a runtime that is being built, or one whose work has ended).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/sync.hpp"

namespace vek::async {

namespace detail {

// Holds `n` permits of a queue and gives them back once.
class HeldPermits {
 public:
  HeldPermits(PermitQueue* q, size_t n) : q_(q), n_(n) {}
  HeldPermits(HeldPermits&& o) noexcept : q_(std::exchange(o.q_, nullptr)), n_(o.n_) {}
  HeldPermits& operator=(HeldPermits&& o) noexcept {
    if (this != &o) {
      give_back();
      q_ = std::exchange(o.q_, nullptr);
      n_ = o.n_;
    }
    return *this;
  }
  ~HeldPermits() { give_back(); }

 private:
  void give_back() {
    if (q_) std::exchange(q_, nullptr)->release(n_);
  }
  PermitQueue* q_;
  size_t n_;
};

}  // namespace detail

// Access to a guarded value while its lock is held; `V` is `T` or `const T`.
template <class V>
class Guard {
 public:
  V* operator->() const { return value_; }
  V& operator*() const { return *value_; }

 private:
  template <class>
  friend class Guarded;
  template <class>
  friend class RwGuarded;
  Guard(V* value, detail::PermitQueue* q, size_t n) : value_(value), held_(q, n) {}
  V* value_;
  detail::HeldPermits held_;
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  // Moves only while no guard is out (a value still being built).
  Guarded(Guarded&&) = default;
  Guarded& operator=(Guarded&&) = default;

  boost::asio::awaitable<Guard<T>> lock() {
    if (!q_->try_acquire(1)) co_await detail::acquire_queued(q_, 1);
    co_return Guard<T>(&value_, q_.get(), 1);
  }
  std::optional<Guard<T>> try_lock() {
    if (!q_->try_acquire(1)) return std::nullopt;
    return Guard<T>(&value_, q_.get(), 1);
  }
  T& without_lock() { return value_; }
  const T& without_lock() const { return value_; }

 private:
  std::shared_ptr<detail::PermitQueue> q_ = std::make_shared<detail::PermitQueue>(1);
  T value_{};
};

template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}
  // Moves only while no guard is out (a value still being built).
  RwGuarded(RwGuarded&&) = default;
  RwGuarded& operator=(RwGuarded&&) = default;

  boost::asio::awaitable<Guard<const T>> read() const {
    if (!q_->try_acquire(1)) co_await detail::acquire_queued(q_, 1);
    co_return Guard<const T>(&value_, q_.get(), 1);
  }
  boost::asio::awaitable<Guard<T>> write() {
    if (!q_->try_acquire(detail::kRwPermits)) co_await detail::acquire_queued(q_, detail::kRwPermits);
    co_return Guard<T>(&value_, q_.get(), detail::kRwPermits);
  }
  std::optional<Guard<const T>> try_read() const {
    if (!q_->try_acquire(1)) return std::nullopt;
    return Guard<const T>(&value_, q_.get(), 1);
  }
  std::optional<Guard<T>> try_write() {
    if (!q_->try_acquire(detail::kRwPermits)) return std::nullopt;
    return Guard<T>(&value_, q_.get(), detail::kRwPermits);
  }
  T& without_lock() { return value_; }
  const T& without_lock() const { return value_; }

 private:
  std::shared_ptr<detail::PermitQueue> q_ = std::make_shared<detail::PermitQueue>(detail::kRwPermits);
  T value_{};
};

}  // namespace vek::async
