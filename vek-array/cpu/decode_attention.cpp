// Decode attention: the merge of a group's position blocks with the running-max softmax.
#include "vek-array/cpu/decode_attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vek::array::cpu {

// The blocks of one group merged in block order.
void decode_attention_merge(const DecodeJob& a, int64_t bg) {
  const int64_t b = bg / a.Hkv, g = bg % a.Hkv;
  const int64_t R = a.rep * a.L;
  float* out = a.out + (b * a.Hq + g * a.rep) * a.L * a.Dv;
  const float* first = a.part + bg * a.blocks * R * (a.Dv + 2);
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

}  // namespace vek::array::cpu
