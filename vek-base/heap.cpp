#include "vek-base/heap.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vek {

void keep_heap_top(size_t bytes) {
#if defined(__GLIBC__)
  static std::mutex mu;
  static size_t kept = 0;
  std::lock_guard lock(mu);
  if (bytes <= kept) return;
  if (mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(bytes, INT_MAX))) == 1) kept = bytes;
#else
  (void)bytes;
#endif
}

}  // namespace vek
