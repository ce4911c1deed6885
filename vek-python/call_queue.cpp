// The process-wide queue of Python calls and the pool threads that drain it.
#include "vek-python/call_queue.hpp"

#include <deque>

#include "vek-base/async/runtime.hpp"
#include "vek-base/mutex.hpp"
#include "vek-python/py.hpp"

namespace vek::py {

namespace {

struct CallQueue {
  Mutex mutex;
  std::deque<std::move_only_function<void(bool)>> calls GUARDED_BY(mutex);
  size_t standby GUARDED_BY(mutex) = 0;  // threads started for the queue that have not taken a call yet
};

CallQueue& queue() {
  static CallQueue* q = new CallQueue();  // lives until the process ends, like the pool
  return *q;
}

void drain();

// Starts one more thread for the queue. Needs the queue's mutex, which the new job takes before
// it counts itself out again.
void add_standby_locked(CallQueue& q) REQUIRES(q.mutex) {
  async::shared_runtime().blocking_pool().submit(drain);
  ++q.standby;
}

// A pool job: takes the interpreter lock, then runs queued calls until none is left. Once the
// interpreter is finalizing it gets no lock, and the calls are told so.
void drain() {
  CallQueue& q = queue();
  Gil gil;
  bool first = true;
  for (;;) {
    std::move_only_function<void(bool)> call;
    {
      MutexLock lock(q.mutex);
      if (first) {
        --q.standby;
        first = false;
      }
      if (q.calls.empty()) return;
      call = std::move(q.calls.front());
      q.calls.pop_front();
      // Should this call let the lock go and wait, the standby takes the next one.
      if (!q.calls.empty() && q.standby == 0) add_standby_locked(q);
    }
    call(gil.held());
    call = nullptr;  // its references go while the lock is held
  }
}

}  // namespace

void queue_python_call(std::move_only_function<void(bool)> call) {
  CallQueue& q = queue();
  MutexLock lock(q.mutex);
  q.calls.push_back(std::move(call));
  if (q.standby == 0) add_standby_locked(q);
}

}  // namespace vek::py
