// Read from the affinity mask, which a `taskset` or container limit narrows, not from the count
// of processors the machine has.
#include "vek-base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vek {

size_t usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vek
