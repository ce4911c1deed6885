// For tests: moving the thread pool's job counter, which wraps after 2^32 jobs, to any value, and
// holding a worker between its wake-up and its reading of the job.
#pragma once

#include <cstdint>

namespace vek::array::cpu::testing {

// The next job runs under epoch + 1. Waits for the running job, if any, and restarts the
// workers.
void set_pool_epoch(uint32_t epoch);

// Called by every worker woken for a job before it reads the job; nullptr for none.
void set_worker_wake_hook(void (*hook)());

}  // namespace vek::array::cpu::testing
