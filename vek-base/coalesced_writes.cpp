// The one running and the one waiting write of a CoalescedWrites.
#include "vek-base/coalesced_writes.hpp"

#include <condition_variable>
#include <optional>

#include "vek-base/async/runtime.hpp"
#include "vek-base/mutex.hpp"

namespace vek::file {

struct CoalescedWrites::State {
  Mutex m;
  std::condition_variable idle;
  bool running GUARDED_BY(m) = false;
  std::optional<std::move_only_function<void()>> waiting GUARDED_BY(m);
};

namespace {

// Runs the waiting writes until none is left; the caller has set `running`. A write that
// throws still leaves the writes idle for `flush`.
void drain(CoalescedWrites::State& s) {
  MutexLock lock(s.m);
  auto idle = [&]() REQUIRES(s.m) {
    s.running = false;
    s.idle.notify_all();
  };
  while (s.waiting) {
    auto write = std::move(*s.waiting);
    s.waiting.reset();
    lock.unlock();
    try {
      write();
    } catch (...) {
      lock.lock();
      idle();
      throw;
    }
    lock.lock();
  }
  idle();
}

}  // namespace

CoalescedWrites::CoalescedWrites() : s_(std::make_shared<State>()) {}

CoalescedWrites::~CoalescedWrites() {
  try {
    flush();
  } catch (...) {
    // A write that throws here has nobody left to tell; the pool's jobs drop theirs the same way.
  }
}

void CoalescedWrites::submit(std::move_only_function<void()> write) {
  {
    MutexLock lock(s_->m);
    s_->waiting = std::move(write);
    if (s_->running) return;  // the running job takes it next
    s_->running = true;
  }
  async::shared_runtime().blocking_pool().submit([s = s_] { drain(*s); });
}

void CoalescedWrites::flush() {
  MutexLock lock(s_->m);
  while (s_->running) s_->m.wait(s_->idle);
  if (!s_->waiting) return;
  s_->running = true;
  lock.unlock();
  drain(*s_);
}

}  // namespace vek::file
