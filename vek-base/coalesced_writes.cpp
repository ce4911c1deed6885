// The one running and the one waiting write of a CoalescedWrites.
#include "vek-base/coalesced_writes.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "vek-base/async/runtime.hpp"

namespace vek::file {

struct CoalescedWrites::State {
  std::mutex m;
  std::condition_variable idle;
  bool running = false;
  std::optional<std::move_only_function<void()>> waiting;
};

namespace {

// Runs the waiting writes until none is left; the caller has set `running`. A write that
// throws still leaves the writes idle for `flush`.
void drain(CoalescedWrites::State& s) {
  std::unique_lock lock(s.m);
  struct Idle {
    CoalescedWrites::State& s;
    std::unique_lock<std::mutex>& lock;
    ~Idle() {
      if (!lock.owns_lock()) lock.lock();
      s.running = false;
      s.idle.notify_all();
    }
  } idle{s, lock};
  while (s.waiting) {
    auto write = std::move(*s.waiting);
    s.waiting.reset();
    lock.unlock();
    write();
    lock.lock();
  }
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
    std::lock_guard lock(s_->m);
    s_->waiting = std::move(write);
    if (s_->running) return;  // the running job takes it next
    s_->running = true;
  }
  async::shared_runtime().blocking_pool().submit([s = s_] { drain(*s); });
}

void CoalescedWrites::flush() {
  std::unique_lock lock(s_->m);
  s_->idle.wait(lock, [&] { return !s_->running; });
  if (!s_->waiting) return;
  s_->running = true;
  lock.unlock();
  drain(*s_);
}

}  // namespace vek::file
