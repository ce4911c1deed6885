// A value that is reachable only through the guards of its own asynchronous read-write lock:
// `auto t = co_await tracker.read(); t->profiles()` while any number of readers may hold it, or
// `auto t = co_await tracker.write();` alone. The guard releases the lock when it is destroyed,
// also while an exception or a cancellation unwinds. Safe from any number of coroutines on any
// threads; the lock's rules (FIFO, a waiting writer holds back later readers) are `RwLock`'s.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/sync.hpp"

namespace vek::async {

template <class T>
class RwProtected {
 public:
  // Shared access while the guard lives.
  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwProtected;
    Reader(ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
    ReadGuard guard_;
    const T* value_;
  };

  // Exclusive access while the guard lives.
  class Writer {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwProtected;
    Writer(WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    WriteGuard guard_;
    T* value_;
  };

  explicit RwProtected(T value) : value_(std::move(value)) {}
  RwProtected(const RwProtected&) = delete;
  RwProtected& operator=(const RwProtected&) = delete;

  boost::asio::awaitable<Reader> read() const {
    ReadGuard g = co_await lock_.read();
    co_return Reader(std::move(g), &value_);
  }
  boost::asio::awaitable<Writer> write() {
    WriteGuard g = co_await lock_.write();
    co_return Writer(std::move(g), &value_);
  }

 private:
  mutable RwLock lock_;
  T value_;
};

}  // namespace vek::async
