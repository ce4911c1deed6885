// Thread locks the compiler can check: `Mutex` and `SharedMutex` wrap the standard ones with
// clang's capability attributes, and `MutexLock`, `ReadLock`, `WriteLock` hold them for a
// scope. Members behind a lock say so with GUARDED_BY(mu), helpers called with it held with
// REQUIRES(mu) (vek-base/thread_annotations.hpp); -Wthread-safety then refuses code that
// touches them without the lock. Costs nothing over the standard types: every call is inline.
//
// A thread lock blocks its thread: hold it for short updates, never across a suspension.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "vek-base/thread_annotations.hpp"

namespace vek {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Gives the lock up until `cv` is notified (or wakes spuriously), then takes it again: call
  // it in a loop over the condition, which the analysis then sees read under the lock.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held);
    held.release();
  }
  // The same with a deadline; answers whether it passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    std::cv_status status = cv.wait_until(held, deadline);
    held.release();
    return status;
  }

 private:
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a `Mutex` from construction to destruction, or from `lock()`/`try_lock()` to
// `unlock()` when made with `std::defer_lock` or given back early.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  MutexLock(Mutex& mu, std::defer_lock_t) EXCLUDES(mu) : mu_(&mu), held_(false) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }

  void lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  bool try_lock() TRY_ACQUIRE(true) { return held_ = mu_->try_lock(); }
  void unlock() RELEASE() {
    held_ = false;
    mu_->unlock();
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

// Holds a `SharedMutex` exclusively for the scope.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() RELEASE() { mu_.unlock(); }

 private:
  SharedMutex& mu_;
};

// Holds a `SharedMutex` shared for the scope.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }

 private:
  SharedMutex& mu_;
};

}  // namespace vek
