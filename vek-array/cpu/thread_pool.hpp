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

// Whether a trail must stop (see trail_next_job): for a worker, once a job has started since the
// one the trail follows; for the calling thread, once that job is complete.
class TrailStop {
 public:
  TrailStop(const void* epoch_word, uint32_t epoch, const void* end_word, uint32_t ends)
      : word_(epoch_word), end_word_(end_word), epoch_(epoch), ends_(ends) {}
  TrailStop(bool (*done)(const void*), const void* ctx) : done_(done), word_(ctx) {}
  bool operator()() const;

 private:
  bool (*done_)(const void*) = nullptr;
  const void* word_;
  const void* end_word_ = nullptr;
  uint32_t epoch_ = 0, ends_ = 0;
};

// Work for the pool's workers once their part of the next job this thread starts is done, while
// this thread goes on: worker w (1 <= w < parts; the caller is participant 0) calls
// fn(ctx, w, parts, stop). fn must return soon after stop() turns true, which it does as soon as
// a later job starts; ctx must stay valid as long as the pool may run fn (data that lives as long
// as a model does). The calling thread itself runs fn(ctx, 0, parts, stop) once its part is
// done, until the job is complete. Dropped when that job runs on the calling thread alone.
// Meant for cache warming: nothing may depend on it running.
using TrailFn = void (*)(const void* ctx, int64_t worker, int64_t parts, const TrailStop& stop);
void trail_next_job(TrailFn fn, const void* ctx);
// Stops every trail and returns once no worker runs one; drops this thread's pending trail.
// After it, the data trails were given may go.
void end_trails();

}  // namespace vek::array::cpu
