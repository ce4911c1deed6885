// Splitting one pure pass over a large input across threads of the runtime's blocking pool, for
// the passes that one core's memory accesses would bound (a large proposal read record by
// record). Suits work of a millisecond or more: handing parts to an idle thread costs some
// microseconds. Any thread may call it, a coroutine's or a pool job's too: the caller runs parts
// itself and waits only for parts already running, never for a thread to be free.
#pragma once

#include <cstddef>
#include <functional>

namespace vek {

// Runs part(k) once for every k in [0, parts), at the same time on the calling thread and on up
// to `threads - 1` threads of the blocking pool, and returns when all have finished (with one
// part or one thread, all run on the calling thread and the runtime is not started for it).
// Parts are started in order. Parts must not wait for one another. When parts throw, rethrows
// what the lowest-numbered one threw, once all started parts have finished; later parts may
// then not run.
void run_parts(size_t parts, size_t threads, const std::function<void(size_t)>& part);

// The same, and then(k) on the calling thread for k = 0, 1, ... in order, each as soon as part k
// has finished, while later parts still run: a pass whose parts are read on many threads and
// joined on one overlaps the joining with the reading. A throwing `then` ends the pass as a
// throwing part does.
void run_parts(size_t parts, size_t threads, const std::function<void(size_t)>& part,
               const std::function<void(size_t)>& then);

}  // namespace vek
