// Copies of strided arrays into row-major buffers, element by element of any width.
#pragma once

#include <cstring>

#include "vek-array/array.hpp"
#include "vek-array/cpu/detail/iterate.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

// Copies the elements of `src` to `dst`, laid out with `dst_strides` (elements, of src's shape).
inline void copy_strided(const Array& src, void* dst, const Strides& dst_strides) {
  const size_t w = src.itemsize();
  const auto* s = static_cast<const std::byte*>(src.raw());
  auto* d = static_cast<std::byte*>(dst);
  if (src.size() == 0) return;
  Loop<2> L = collapse<2>(src.shape(), {&dst_strides, &src.strides()});
  auto body = [&](int64_t b, int64_t e) {
    for_range<2>(L, b, e, [&](const std::array<int64_t, 2>& o, int64_t n, const std::array<int64_t, 2>& st) {
      std::byte* dp = d + o[0] * static_cast<int64_t>(w);
      const std::byte* sp = s + o[1] * static_cast<int64_t>(w);
      if (st[0] == 1 && st[1] == 1) {
        std::memcpy(dp, sp, static_cast<size_t>(n) * w);
        return;
      }
      const int64_t ss = st[1] * static_cast<int64_t>(w);
      const int64_t ds = st[0] * static_cast<int64_t>(w);
      switch (w) {
        case 1:
          for (int64_t i = 0; i < n; ++i) dp[i * ds] = sp[i * ss];
          break;
        case 2:
          for (int64_t i = 0; i < n; ++i) std::memcpy(dp + i * ds, sp + i * ss, 2);
          break;
        case 4:
          for (int64_t i = 0; i < n; ++i) std::memcpy(dp + i * ds, sp + i * ss, 4);
          break;
        default:
          for (int64_t i = 0; i < n; ++i) std::memcpy(dp + i * ds, sp + i * ss, 8);
          break;
      }
    });
  };
  if (L.size >= (1 << 18)) {
    parallel_for(L.size, 1 << 16, body);
  } else {
    body(0, L.size);
  }
}

// Writes the elements of `src` in row-major order to `dst` (src.nbytes() bytes).
inline void copy_to_row_major(const Array& src, void* dst) {
  if (src.is_row_contiguous()) {
    std::memcpy(dst, src.raw(), src.nbytes());
    return;
  }
  copy_strided(src, dst, row_major_strides(src.shape()));
}

}  // namespace vek::array::cpu
