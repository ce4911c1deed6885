// How the process heap gives memory back, where that matters to the runtime.
#pragma once

#include <cstddef>

namespace vek {

// Keeps at least `bytes` at the top of the heap when memory is freed, instead of handing it back
// to the kernel at once. A proposal makes and frees megabytes; handed back after each, they are
// paged in afresh by the next, and on a virtual machine a page fault can cost more than a
// thousand actions' work. Process-wide, for every thread's heap; only ever raises the pad. A
// no-op outside glibc.
void keep_heap_top(size_t bytes);

}  // namespace vek
