// A runtime object's memory engine behind its exclusive thread lock. The engine is reachable
// only through the guard that taking the lock returns. A panic that unwinds through a holder
// poisons the lock, since the engine may be half changed: every later lock() is then a panic
// ("called `Result::unwrap()` on an `Err` value: PoisonError { .. }"). Any thread may lock; the
// lock is never held across a suspension, except by `consolidate`, whose thread holds it while
// it blocks on the whole pass.
#pragma once

#include <exception>
#include <mutex>

#include "vek-base/mutex.hpp"
#include "vek-memgine/engine.hpp"

namespace vek::memgine {

class SharedMemgine {
 public:
  class Guard {
   public:
    Memgine* operator->() const { return &owner_->engine_; }
    Memgine& operator*() const { return owner_->engine_; }
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class SharedMemgine;
    // Panics, with the lock given back, when the lock is poisoned.
    explicit Guard(SharedMemgine* owner);
    SharedMemgine* owner_;
    std::unique_lock<Mutex> lock_;
    int unwinding_at_entry_ = std::uncaught_exceptions();
  };

  // An engine with the default settings.
  SharedMemgine() = default;
  SharedMemgine(const SharedMemgine&) = delete;
  SharedMemgine& operator=(const SharedMemgine&) = delete;

  Guard lock() { return Guard(this); }

 private:
  Mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  Memgine engine_;
};

}  // namespace vek::memgine
