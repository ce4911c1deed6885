// A bounded multi-producer, single-consumer channel for coroutines. `send` waits while the
// channel holds `capacity` values; `recv` waits for a value and yields nothing once the channel
// is closed and drained. The channel closes when `close` is called or the last Sender goes;
// dropping the Receiver discards what is buffered and makes every send (also a waiting one)
// answer false. Senders and the Receiver may live on any threads; each single object is used
// by one owner at a time (copy a Sender to share it).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/sync.hpp"
#include "vek-base/async/thread_role.hpp"
#include "vek-base/error.hpp"
#include "vek-base/mutex.hpp"

namespace vek::async {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t capacity)
      : slots(std::make_shared<PermitQueue>(capacity)), ready(std::make_shared<PermitQueue>(0)) {}
  vek::Mutex mutex;
  std::deque<T> items GUARDED_BY(mutex);
  size_t senders GUARDED_BY(mutex) = 1;
  bool tx_closed GUARDED_BY(mutex) = false;  // no more values will come
  bool rx_closed GUARDED_BY(mutex) = false;  // nobody receives any more
  std::shared_ptr<PermitQueue> slots;  // free places; senders wait here
  std::shared_ptr<PermitQueue> ready;  // buffered values; the receiver waits here

  // After a slot was taken: buffers `v` unless either side has closed.
  bool push(T&& v) {
    MutexLock lock(mutex);
    if (tx_closed || rx_closed) {
      slots->release(1);
      return false;
    }
    items.push_back(std::move(v));
    ready->release(1);  // under the lock, so a close cannot overtake a value already in
    return true;
  }
  void close_tx() {
    MutexLock lock(mutex);
    if (tx_closed) return;
    tx_closed = true;
    ready->close();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      MutexLock lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->close_tx();
  }

  // Waits for room and buffers `v`. False when the channel is closed or the receiver is gone
  // (`v` is then dropped). Throws when the waiting coroutine is cancelled.
  boost::asio::awaitable<bool> send(T v) {
    auto s = state_;
    if (!co_await detail::acquire(s->slots, 1)) co_return false;
    co_return s->push(std::move(v));
  }

  // The same from a thread that does not drive asynchronous work (a blocking-pool job or an
  // outside thread): blocks it. Panics on a runtime worker or inside block_on.
  bool blocking_send(T v) {
    const auto role = current_thread_role();
    if (role == ThreadRole::worker || role == ThreadRole::block_on) {
      throw vek::Panic("blocking_send called on a thread that drives asynchronous tasks");
    }
    if (state_->slots->acquire_blocking(1)) return false;
    return state_->push(std::move(v));
  }

  // Closes the channel for every sender: the receiver gets what is buffered, then the end.
  void close() { state_->close_tx(); }
  // True once the receiver is gone.
  bool receiver_gone() const {
    MutexLock lock(state_->mutex);
    return state_->rx_closed;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value, waiting for one; nothing once the channel is closed and empty. Throws when
  // the waiting coroutine is cancelled (no value is lost then).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    if (!co_await detail::acquire(s->ready, 1)) co_return std::nullopt;
    std::optional<T> v;
    {
      MutexLock lock(s->mutex);
      v.emplace(std::move(s->items.front()));
      s->items.pop_front();
    }
    s->slots->release(1);
    co_return v;
  }

 private:
  void drop() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      MutexLock lock(state_->mutex);
      state_->rx_closed = true;
      discarded.swap(state_->items);
      state_->slots->close();
    }
    state_.reset();
    // `discarded` is destroyed here, outside the lock: values may own resources.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  if (capacity == 0) throw vek::Panic("a bounded channel needs a capacity of at least 1");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vek::async
