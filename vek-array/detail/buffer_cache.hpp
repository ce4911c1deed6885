// The memory behind arrays of 64 KiB or more: freed buffers are kept and handed out again for
// the next array of the same size, up to a bound, so a model that runs the same shapes layer
// after layer neither maps fresh memory nor has the kernel clear it for every array (the C
// allocator hands buffers of this size back to the system and takes fresh pages again). Safe
// to call from any thread; the cache lives until the process ends.
#pragma once

#include <cstddef>
#include <memory>

namespace vek::array {

// Buffers at least this large are cached, in whole pages.
inline constexpr size_t kCachedFromBytes = size_t{64} << 10;
// Buffers at least this large start on a huge page.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Room for `bytes` (64-byte aligned, contents unspecified) that returns to the cache when the
// last owner lets go; null when the memory cannot be had.
std::shared_ptr<void> allocate_buffer(size_t bytes);

// Maps the pages of [p, p + bytes) now, in one system call, so that writing them later takes no
// page fault each; a hint: pages it cannot map fault in on first use as usual.
void populate_pages(void* p, size_t bytes);

}  // namespace vek::array
