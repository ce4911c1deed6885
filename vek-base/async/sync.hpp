// Asynchronous locks: `Mutex`, the FIFO read-write lock `RwLock` and the counting `Semaphore`.
// All are safe to use from any number of coroutines on any threads at once. Waiters are served
// strictly in arrival order, so a waiting writer holds back readers that come after it. A wait
// suspends only the waiting coroutine; cancelling it (a timeout, an aborted task) takes it out
// of the queue at once. What they hand out is a `Permit`, an RAII guard that gives the lock or
// the permits back when it is destroyed, also while an exception or a cancellation unwinds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "vek-base/mutex.hpp"

namespace vek::async {

namespace detail {

// The one fair waiter queue behind every lock, the semaphore and the channel: a count of
// permits and a FIFO queue of waiters each asking for some number of them. A waiter at the
// head that cannot be served holds back everyone behind it.
//
// While nobody waits, taking and giving back permits is one atomic exchange on `state_`; the
// mutex is taken only to queue a waiter and to serve or cancel queued ones. The top bit of
// `state_` says that waiters are queued: while it is set, every change goes through the mutex.
class PermitQueue : public std::enable_shared_from_this<PermitQueue> {
 public:
  // Completes one waiter: posts its handler to the handler's own executor.
  using Handler = std::move_only_function<void(boost::system::error_code)>;
  // The most permits a queue can hold.
  static constexpr size_t kMaxPermits = (size_t{1} << 62);

  explicit PermitQueue(size_t permits);

  // Takes `n` permits if that needs no waiting and nobody is queued.
  bool try_acquire(size_t n);
  // Queues `handler` for `n` permits; it completes on its own executor with success, with
  // operation_aborted when its cancellation slot fires first, or with `closed_error()` once
  // the queue is closed.
  void start_acquire(size_t n, Handler handler, boost::asio::cancellation_slot slot);
  // The same for a thread that is not driving asynchronous work: blocks it.
  boost::system::error_code acquire_blocking(size_t n);
  void release(size_t n);
  // Fails every waiter with `closed_error()`; later acquisitions succeed only when permits
  // are there without waiting.
  void close();
  size_t available() const;

  static boost::system::error_code closed_error();

 private:
  struct Node;
  static constexpr uint64_t kQueued = uint64_t{1} << 63;
  void cancel(const std::shared_ptr<Node>& node);
  // Under the mutex: takes `n` permits when nobody is queued and they are there.
  bool take_unqueued_locked(size_t n) REQUIRES(mutex_);
  // Under the mutex: queues `node`, marking the queue as waited on.
  void enqueue_locked(const std::shared_ptr<Node>& node) REQUIRES(mutex_);
  // Under the mutex: serves waiters from the head and clears the mark once none is left;
  // returns those to complete once the mutex is released.
  std::list<std::shared_ptr<Node>> take_ready_locked() REQUIRES(mutex_);
  static void complete(const std::shared_ptr<Node>& node, boost::system::error_code ec);

  std::atomic<uint64_t> state_;
  mutable vek::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::list<std::shared_ptr<Node>> waiters_ GUARDED_BY(mutex_);
};

template <class Token>
auto async_acquire(std::shared_ptr<PermitQueue> q, size_t n, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [q = std::move(q), n](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // Always posted: completing inline would resume the waiter inside the releaser's call.
        PermitQueue::Handler complete = [h = std::move(handler)](boost::system::error_code ec) mutable {
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, boost::asio::append(std::move(h), ec));
        };
        q->start_acquire(n, std::move(complete), slot);
      },
      token);
}

// Waits for `n` permits; throws on cancellation, answers false when the queue was closed.
// Takes them at once, without suspending, when they are free and nobody waits.
boost::asio::awaitable<bool> acquire(std::shared_ptr<PermitQueue> q, size_t n);
// The same, given that the fast path was tried already: always queues first.
boost::asio::awaitable<bool> acquire_queued(std::shared_ptr<PermitQueue> q, size_t n);

// A writer takes all permits of a read-write lock; a reader one.
inline constexpr size_t kRwPermits = PermitQueue::kMaxPermits;

}  // namespace detail

// Holds permits of a lock or semaphore and gives them back when destroyed. Movable. May be
// released on any thread, also one other than the one that acquired it.
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<detail::PermitQueue> q, size_t n) : q_(std::move(q)), n_(n) {}
  Permit(Permit&& o) noexcept : q_(std::move(o.q_)), n_(o.n_) { o.n_ = 0; }
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      q_ = std::move(o.q_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permits back early; the guard is then empty.
  void release() {
    if (q_ && n_ > 0) q_->release(n_);
    q_.reset();
    n_ = 0;
  }
  bool holds() const { return q_ != nullptr; }

 private:
  std::shared_ptr<detail::PermitQueue> q_;
  size_t n_ = 0;
};

using MutexGuard = Permit;
using ReadGuard = Permit;
using WriteGuard = Permit;

// Exclusive lock for coroutines. Not reentrant: locking it again from the coroutine that holds
// it waits forever.
class Mutex {
 public:
  Mutex();
  // Suspends only when the lock is taken or others wait for it.
  boost::asio::awaitable<MutexGuard> lock();
  // The lock when it is free and nobody waits for it, else an empty guard. Never waits.
  MutexGuard try_lock();

 private:
  std::shared_ptr<detail::PermitQueue> q_;
};

// Read-write lock for coroutines: any number of readers or one writer, served in arrival
// order (a writer waiting behind readers holds back the readers that come after it).
class RwLock {
 public:
  RwLock();
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Without waiting, as Mutex::try_lock.
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  std::shared_ptr<detail::PermitQueue> q_;
};

// Counting semaphore for coroutines, fair in arrival order. Holds at most
// detail::PermitQueue::kMaxPermits permits.
class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  // Waits until `n` permits are free and takes them.
  boost::asio::awaitable<Permit> acquire(size_t n = 1);
  void add_permits(size_t n);
  size_t available() const;

 private:
  std::shared_ptr<detail::PermitQueue> q_;
};

}  // namespace vek::async
