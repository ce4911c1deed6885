// Reuse of large array buffers: memory is handed out again only once no array holds it,
// and an array built on reused memory holds only what its operation wrote.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "vek-array/detail/buffer_cache.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

constexpr int64_t kLargeFloats = 3 << 20;  // 12 MiB: cached

// Two buffers of `bytes` at once: both there, distinct and 64-byte aligned.
void take_two(size_t bytes, std::shared_ptr<void>& a, std::shared_ptr<void>& b) {
  a = allocate_buffer(bytes);
  b = allocate_buffer(bytes);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 64, 0u);
}

// Huge-page buffers round to whole huge pages, smaller cached ones to whole pages.
TEST(BufferCache, ReusesOnlyBuffersNoArrayHolds) {
  for (size_t bytes : {kHugePageBytes * 3, size_t{200} << 10}) {
    SCOPED_TRACE(bytes);
    std::shared_ptr<void> a, b;
    ASSERT_NO_FATAL_FAILURE(take_two(bytes, a, b));
    void* freed = a.get();
    a.reset();
    // Nearly the same size rounds to the same whole pages.
    std::shared_ptr<void> c = allocate_buffer(bytes - 100);
    EXPECT_EQ(c.get(), freed);
    std::shared_ptr<void> d = allocate_buffer(bytes);
    EXPECT_NE(d.get(), freed);
    EXPECT_NE(d.get(), b.get());
  }
}

// Buffers below the cached sizes come from malloc, aligned by hand: each aligned, writable
// over its whole length (the address sanitizer checks the bounds) and its own.
TEST(BufferCache, SmallBuffersAreAlignedAndWhole) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{4104}, kCachedFromBytes - 1}) {
    SCOPED_TRACE(bytes);
    std::shared_ptr<void> a, b;
    ASSERT_NO_FATAL_FAILURE(take_two(bytes, a, b));
    std::memset(a.get(), 0xab, bytes);
    std::memset(b.get(), 0xcd, bytes);
    if (bytes > 0) EXPECT_EQ(static_cast<unsigned char*>(a.get())[bytes - 1], 0xab);
  }
}

TEST(BufferCache, ZerosOnReusedMemoryAreZero) {
  { Array dirty = full({kLargeFloats}, 7.0f); }
  Array z = zeros({kLargeFloats});
  EXPECT_EQ(max(abs(z)).to_vector<float>()->at(0), 0.0f);
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A cache written a position at a time touches a new page every few positions; a resident
// array has them mapped before the first write.
TEST(BufferCache, ResidentArraysTakeNoFaultWhenWritten) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's shadow memory takes faults of its own";
#endif
#endif
  constexpr int64_t kFloats = (256 << 10) + 1000;  // a size no other test frees: fresh memory
  Array a = Array::allocate_resident(Dtype::float32, {kFloats});
  ASSERT_TRUE(a.ok());
  const long before = minor_faults();
  std::memset(a.mutable_raw(), 0, a.nbytes());
  // The pages at the unaligned ends may still fault; the 256 between them must not.
  EXPECT_LE(minor_faults() - before, 2);
}

// Arrays between 64 KiB and a huge page (a prefill's activations) are served again from the
// cache. The C allocator hands a heap's free top back to the system once it grows past a
// threshold, and the next arrays fault in fresh pages, one fault per page.
TEST(BufferCache, MidSizedArraysReuseTheirPages) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's shadow memory takes faults of its own";
#endif
#endif
  constexpr int64_t kFloats = (1536 << 10) / 4;  // 1.5 MiB, as [128, 3072] float32
  auto layer = [] {
    std::vector<Array> arrays;
    for (int i = 0; i < 8; ++i) arrays.push_back(full({kFloats}, static_cast<float>(i)));
    return arrays.back().data<float>()[kFloats - 1];
  };
  EXPECT_EQ(layer(), 7.0f);
  const long before = minor_faults();
  EXPECT_EQ(layer(), 7.0f);
  // 8 arrays of 384 pages each would fault 3,072 times on fresh memory.
  EXPECT_LE(minor_faults() - before, 16);
}

}  // namespace
}  // namespace vek::array
