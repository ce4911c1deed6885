// The parts of a split pass are claimed in order from one counter by the calling thread and by
// the pool jobs offered them, whichever comes first. A job that starts late finds nothing left
// and leaves at once, so the caller never waits on a queue; it waits only for parts that have
// started. Between its own parts the caller joins finished ones in order. The caller submits one
// job, which submits the others before it claims: on a busy machine one submission can stall
// its thread for milliseconds (the pool's lock held by a thread that lost its processor, or the
// woken thread taking the submitter's), and measured so, seven of them in a row kept the caller
// from its first part for up to 9 ms.
#include "vek-base/parallel_parts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "vek-base/async/runtime.hpp"

namespace vek {

namespace {

// Shared with the pool jobs, which may start after `run_parts` has returned: they then touch
// nothing but the counter, and the last owner frees it.
struct Claims {
  Claims(size_t parts, const std::function<void(size_t)>& part)
      : parts(parts), part(&part), failed(parts), finished(parts) {}
  const size_t parts;
  const std::function<void(size_t)>* part;  // valid while a started part is unfinished
  std::vector<std::exception_ptr> failed;   // by part
  std::vector<std::atomic<bool>> finished;  // by part
  std::atomic<size_t> next{0};              // the next part to claim; past `parts` once cancelled

  // Runs the next unclaimed part, if any is left.
  bool claim_one() {
    const size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= parts) return false;
    try {
      (*part)(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
    // Release: the part's results and failure are seen after the caller's acquire.
    finished[k].store(true, std::memory_order_release);
    finished[k].notify_one();
    return true;
  }
  void wait_for(size_t k) {
    while (!finished[k].load(std::memory_order_acquire)) finished[k].wait(false, std::memory_order_acquire);
  }
  // Stops further claims and waits for the parts already started.
  void cancel() {
    const size_t started = std::min(next.exchange(parts, std::memory_order_relaxed), parts);
    for (size_t k = 0; k < started; ++k) wait_for(k);
  }
};

// Starts `helpers` pool jobs that claim parts until none is left: one here, which starts the
// rest, half each through two more, before claiming. None once every part is claimed. When no
// thread is to be had, the threads already at work claim what is left.
void offer(const std::shared_ptr<Claims>& claims, size_t helpers) {
  if (helpers == 0 || claims->next.load(std::memory_order_relaxed) >= claims->parts) return;
  try {
    async::shared_runtime().blocking_pool().submit([claims, helpers] {
      const size_t more = helpers - 1;
      offer(claims, more - more / 2);
      offer(claims, more / 2);
      while (claims->claim_one()) {
      }
    });
  } catch (const std::system_error&) {
  }
}

}  // namespace

void run_parts(size_t parts, size_t threads, const std::function<void(size_t)>& part,
               const std::function<void(size_t)>& then) {
  if (parts <= 1 || threads <= 1) {
    for (size_t k = 0; k < parts; ++k) {
      part(k);
      if (then) then(k);
    }
    return;
  }
  auto claims = std::make_shared<Claims>(parts, part);
  offer(claims, std::min(parts, threads) - 1);
  std::exception_ptr failure;
  for (size_t joined = 0; joined < parts && !failure;) {
    if (!claims->finished[joined].load(std::memory_order_acquire) && claims->claim_one()) continue;
    claims->wait_for(joined);
    if ((failure = claims->failed[joined])) break;
    try {
      if (then) then(joined);
    } catch (...) {
      failure = std::current_exception();
    }
    ++joined;
  }
  // The first failure in order stops the pass: part k's, then then(k)'s, then part k + 1's.
  if (failure) {
    claims->cancel();
    std::rethrow_exception(failure);
  }
}

void run_parts(size_t parts, size_t threads, const std::function<void(size_t)>& part) {
  run_parts(parts, threads, part, {});
}

}  // namespace vek
