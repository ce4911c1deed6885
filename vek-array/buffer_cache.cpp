// The cache of large array buffers.
#include "vek-array/detail/buffer_cache.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>

#include "vek-base/mutex.hpp"

namespace vek::array {
namespace {

// Idle memory the cache may hold, and idle buffers (a lookup walks them); the oldest buffers
// leave first.
constexpr size_t kCachedBytesLimit = size_t{256} << 20;
constexpr size_t kCachedBuffersLimit = 512;
constexpr size_t kPageBytes = size_t{4} << 10;

struct Idle {
  void* p;
  size_t bytes;
};

class BufferCache {
 public:
  void* take(size_t bytes) {
    MutexLock lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->bytes != bytes) continue;
      void* p = it->p;
      held_ -= bytes;
      idle_.erase(std::next(it).base());
      ASAN_UNPOISON_MEMORY_REGION(p, bytes);
      return p;
    }
    return nullptr;
  }

  void give(void* p, size_t bytes) {
    if (bytes > kCachedBytesLimit) {
      std::free(p);
      return;
    }
    // An idle buffer is unreadable under the address sanitizer, as freed memory would be.
    ASAN_POISON_MEMORY_REGION(p, bytes);
    std::deque<Idle> evicted;
    {
      MutexLock lock(mutex_);
      idle_.push_back({p, bytes});
      held_ += bytes;
      while (held_ > kCachedBytesLimit || idle_.size() > kCachedBuffersLimit) {
        held_ -= idle_.front().bytes;
        evicted.push_back(idle_.front());
        idle_.pop_front();
      }
    }
    for (const Idle& e : evicted) {
      ASAN_UNPOISON_MEMORY_REGION(e.p, e.bytes);
      std::free(e.p);
    }
  }

 private:
  Mutex mutex_;
  std::deque<Idle> idle_ GUARDED_BY(mutex_);  // oldest first
  size_t held_ GUARDED_BY(mutex_) = 0;
};

// Never destroyed: arrays held in statics are freed after every destructor has run.
BufferCache& cache() {
  static BufferCache* c = new BufferCache;
  return *c;
}

// Fresh memory starting on a huge page, advised to use them (advice only: without it the pages
// are small).
void* map_fresh(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kHugePageBytes, bytes) != 0) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

}  // namespace

void populate_pages(void* p, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::shared_ptr<void> allocate_buffer(size_t bytes) {
  if (bytes < kCachedFromBytes) {
    // A few bytes more from malloc, aligned by hand: aligned_alloc splits a larger chunk on
    // every call and had malloc consolidate its free lists, several times malloc's cost.
    void* raw = std::malloc((bytes + 63) / 64 * 64 + 63);
    if (raw == nullptr) return nullptr;
    void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63});
    return std::shared_ptr<void>(p, [raw](void*) { std::free(raw); });
  }
  // Whole pages, huge ones from their size up, so arrays of nearly the same size share cached
  // buffers.
  const bool huge = bytes >= kHugePageBytes;
  const size_t unit = huge ? kHugePageBytes : kPageBytes;
  const size_t rounded = (bytes + unit - 1) / unit * unit;
  void* p = cache().take(rounded);
  if (p == nullptr) p = huge ? map_fresh(rounded) : std::aligned_alloc(64, rounded);
  if (p == nullptr) return nullptr;
  return std::shared_ptr<void>(p, [rounded](void* q) { cache().give(q, rounded); });
}

}  // namespace vek::array
