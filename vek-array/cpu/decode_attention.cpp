// Decode attention: the merge of a group's position blocks with the running-max softmax.
#include "vek-array/cpu/detail/decode_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

void decode_attention_merge(const DecodeJob& a, int64_t bg) {
  decode_attention_merge(a, bg, a.part + bg * a.blocks * a.rep * a.L * (a.Dv + 2));
}

void decode_attention_merge(const DecodeJob& a, int64_t bg, const float* first) {
  const int64_t b = bg / a.Hkv, g = bg % a.Hkv;
  const int64_t R = a.rep * a.L;
  float* out = a.out + (b * a.Hq + g * a.rep) * a.L * a.Dv;
  for (int64_t r = 0; r < R; ++r) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t c = 0; c < a.blocks; ++c) mx = std::max(mx, first[c * R * (a.Dv + 2) + r]);
    float* o = out + r * a.Dv;
    if (mx == -std::numeric_limits<float>::infinity()) {
      // No visible key: the softmax of an all −inf row.
      std::fill(o, o + a.Dv, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    std::fill(o, o + a.Dv, 0.0f);
    float total = 0;
    for (int64_t c = 0; c < a.blocks; ++c) {
      const float* m = first + c * R * (a.Dv + 2);
      if (m[r] == -std::numeric_limits<float>::infinity()) continue;
      const float w = std::exp(m[r] - mx);
      total += w * m[R + r];
      const float* acc = m + 2 * R + r * a.Dv;
      for (int64_t d = 0; d < a.Dv; ++d) o[d] += w * acc[d];
    }
    const float inv = 1.0f / total;
    for (int64_t d = 0; d < a.Dv; ++d) o[d] *= inv;
  }
}

void decode_attention_group(const void* after_heads, int64_t g) {
  const auto& f = *static_cast<const DecodeAfterHeads*>(after_heads);
  const DecodeJob& a = f.job;
  const Kernels& k = kernels();
  const size_t item = size_of(f.q_dtype);
  for (int64_t b = 0; b < a.B; ++b) {
    for (int64_t h = g * a.rep; h < (g + 1) * a.rep; ++h) {
      for (int64_t l = 0; l < a.L; ++l) {
        const std::byte* from = f.q_heads + static_cast<size_t>(((b * a.L + l) * a.Hq + h) * a.D) * item;
        float* to = f.queries + ((b * a.Hq + h) * a.L + l) * a.D;
        if (f.q_dtype == Dtype::float32) {
          std::memcpy(to, from, static_cast<size_t>(a.D) * sizeof(float));
        } else {
          k.convert(from, f.q_dtype, to, Dtype::float32, a.D);
        }
      }
    }
  }
  thread_local DecodeScratch scratch;
  for (int64_t b = 0; b < a.B; ++b) k.decode_attention_task(a, b * a.Hkv + g, scratch);
}

void warm_decode_share(const DecodeCache& c, int64_t part, int64_t parts, const TrailStop& stop) {
  const int64_t blocks = decode_blocks(c.S);
  const int64_t tasks = c.B * c.Hkv * blocks;
  // The first tasks of a long share only: the rest would push them, and the next product's
  // share, out of the core's cache before the job reads them.
  constexpr size_t kWarmBytes = size_t{256} << 10;
  const size_t row_bytes = static_cast<size_t>(c.D) * c.k_item + static_cast<size_t>(c.Dv) * c.v_item;
  size_t budget = kWarmBytes;
  uint8_t sink = 0;
  for (int64_t t = tasks * part / parts; t < tasks * (part + 1) / parts; ++t) {
    const auto [b, g, j0, j1] = decode_span(t, blocks, c.Hkv, c.S);
    // Positions still to come are not there yet.
    for (int64_t j = j0; j < std::min(j1, c.cached); ++j) {
      const std::byte* rows[2][2] = {
          {c.k + static_cast<size_t>(b * c.kb + g * c.kh + j * c.ks) * c.k_item, nullptr},
          {c.v + static_cast<size_t>(b * c.vb + g * c.vh + j * c.vs) * c.v_item, nullptr}};
      rows[0][1] = rows[0][0] + static_cast<size_t>(c.D) * c.k_item;
      rows[1][1] = rows[1][0] + static_cast<size_t>(c.Dv) * c.v_item;
      // A load per line, not a prefetch: the core then keeps as many misses in flight as it can.
      for (const auto& row : rows)
        for (const std::byte* p = row[0]; p < row[1]; p += 64) sink ^= *reinterpret_cast<const volatile uint8_t*>(p);
      if (j % 16 == 15 && stop()) return;
      if (budget < row_bytes) return;
      budget -= row_bytes;
    }
  }
  asm volatile("" : : "r"(sink));
}

}  // namespace vek::array::cpu
