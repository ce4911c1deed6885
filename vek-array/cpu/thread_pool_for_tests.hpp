// For tests: moving the thread pool's job counter, which wraps after 2^32 jobs, to any value.
#pragma once

#include <cstdint>

namespace vek::array::cpu::testing {

// The next job runs under epoch + 1. Waits for the running job, if any, and restarts the
// workers.
void set_pool_epoch(uint32_t epoch);

}  // namespace vek::array::cpu::testing
