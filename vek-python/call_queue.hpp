// Calls into Python made from asynchronous work: each runs on a blocking-pool thread with the
// interpreter lock held, so the caller's coroutine only waits, and a caller's time limit can
// leave a slow call behind (its answer is then dropped).
//
// Calls queue up process-wide and the threads that hold the lock take them back to back, so a
// burst of short calls costs no hand-over of the lock per call. One more thread always stands
// by for the lock while calls wait: when a running call lets the lock go (a sleep, a blocking
// read), the standby takes the next call, so calls that wait overlap. Any thread may queue.
#pragma once

#include <functional>

namespace vek::py {

// Queues `call`, to be run once on a pool thread: `call(true)` with the interpreter lock held,
// or `call(false)` without it once the interpreter is finalizing (it must then leave Python
// alone). `call` must not throw, and is destroyed right after, with the lock still held when it
// was.
void queue_python_call(std::move_only_function<void(bool)> call);

}  // namespace vek::py
