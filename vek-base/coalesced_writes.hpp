// Writes off the caller's path: a writer hands over the write of the newest state of some
// files and goes on; the write runs on the blocking pool. A write handed over while another
// runs waits, and a later one replaces it, so only the newest state is written next. Safe
// from any thread; the jobs run one at a time, never on the caller's thread except in `flush`.
#pragma once

#include <functional>
#include <memory>

namespace vek::file {

class CoalescedWrites {
 public:
  CoalescedWrites();
  // Waits for the running write and runs the waiting one (`flush`).
  ~CoalescedWrites();
  CoalescedWrites(const CoalescedWrites&) = delete;
  CoalescedWrites& operator=(const CoalescedWrites&) = delete;

  // Hands over `write`, which must own what it writes; returns at once.
  void submit(std::move_only_function<void()> write);
  // Returns once every write handed over before the call has run or been replaced by a later
  // one that has run: the running write is waited for, the waiting one runs on this thread.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vek::file
