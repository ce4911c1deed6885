// The processors this process may use, for sizing thread pools and split passes. Any thread.
#pragma once

#include <cstddef>

namespace vek {

// The processors this process may run on (a `taskset` or container limit counts), at least one.
size_t usable_processors();

}  // namespace vek
