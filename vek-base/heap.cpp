/*
 * Raises glibc's top pad through mallopt under a lock, remembering the largest size accepted, so
 * that smaller or repeated requests return early.
 */
#include "vek-base/heap.hpp"

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vek-base/mutex.hpp"

namespace vek {

void keep_heap_top(size_t bytes) {
#if defined(__GLIBC__)
  static Mutex mu;
  static size_t kept GUARDED_BY(mu) = 0;
  MutexLock lock(mu);
  if (bytes <= kept) return;
  if (mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(bytes, INT_MAX))) == 1) kept = bytes;
#else
  (void)bytes;
#endif
}

}  // namespace vek
