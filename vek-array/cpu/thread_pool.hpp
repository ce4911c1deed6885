// The worker threads of the heavy kernels. Work is cut into a number of chunks that depends
// only on the problem size, never on the thread count, and each chunk's result is computed the
// same way whichever thread runs it, so results do not depend on the number of threads.
// Any thread may call parallel_for; a call made while the pool is busy (another caller, or from
// inside a chunk) runs its chunks on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace vek::array::cpu {

// Threads used by the kernels, the calling thread included; the default is the number of
// processors. OpenBLAS itself is kept single-threaded (products are tiled on this pool).
int num_threads();
void set_num_threads(int n);

// Runs fn(begin, end) over [0, n) in chunks of `grain` items (the last may be shorter).
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

}  // namespace vek::array::cpu
