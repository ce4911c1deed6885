// Reuse of large array buffers: memory is handed out again only once no array holds it,
// and an array built on reused memory holds only what its operation wrote.
#include <gtest/gtest.h>

#include "vek-array/buffer_cache.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

constexpr int64_t kLargeFloats = 3 << 20;  // 12 MiB: cached

TEST(BufferCache, ReusesOnlyBuffersNoArrayHolds) {
  std::shared_ptr<void> a = allocate_buffer(kHugePageBytes * 3);
  std::shared_ptr<void> b = allocate_buffer(kHugePageBytes * 3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
  void* freed = a.get();
  a.reset();
  // Nearly the same size rounds to the same whole huge pages.
  std::shared_ptr<void> c = allocate_buffer(kHugePageBytes * 3 - 4096);
  EXPECT_EQ(c.get(), freed);
  std::shared_ptr<void> d = allocate_buffer(kHugePageBytes * 3);
  EXPECT_NE(d.get(), freed);
  EXPECT_NE(d.get(), b.get());
}

TEST(BufferCache, ZerosOnReusedMemoryAreZero) {
  { Array dirty = full({kLargeFloats}, 7.0f); }
  Array z = zeros({kLargeFloats});
  EXPECT_EQ(max(abs(z)).to_vector<float>()->at(0), 0.0f);
}

}  // namespace
}  // namespace vek::array
