// A value initialised once by an asynchronous initialiser. Concurrent callers of `get_or_init`
// run the initialiser once: one runs it, the others wait and then share its value. When that
// initialiser throws, fails or is cancelled, the next waiter runs its own. Safe from any
// number of coroutines on any threads. The value never changes once set.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/sync.hpp"
#include "vek-base/error.hpp"

namespace vek::async {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null before it is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, running `init()` (a coroutine yielding T) first when it is not set yet.
  template <class F>
  boost::asio::awaitable<const T*> get_or_init(F init) {
    if (const T* v = get()) co_return v;
    auto guard = co_await lock_.lock();
    if (const T* v = get()) co_return v;
    value_.emplace(co_await init());
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

  // The same for an initialiser yielding Result<T>; its error is handed back, nothing is set
  // and a later call tries again.
  template <class F>
  boost::asio::awaitable<Result<const T*>> get_or_try_init(F init) {
    if (const T* v = get()) co_return v;
    auto guard = co_await lock_.lock();
    if (const T* v = get()) co_return v;
    Result<T> r = co_await init();
    if (!r) co_return std::unexpected(std::move(r.error()));
    value_.emplace(std::move(*r));
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  Mutex lock_;
};

}  // namespace vek::async
