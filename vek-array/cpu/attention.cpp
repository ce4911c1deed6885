// Blocked scaled dot-product attention on OpenBLAS products.
#include "vek-array/cpu/attention.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

void attention(const AttentionArgs& a) {
  const int64_t rep = a.Hq / a.Hkv;
  const Kernels& kern = kernels();
  const int64_t blocks = (a.L + kAttentionBlock - 1) / kAttentionBlock;
  // One task per (batch, head, block of query rows); each task's scores live in its own buffer.
  parallel_for(a.B * a.Hq * blocks, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> scores(static_cast<size_t>(kAttentionBlock * std::max<int64_t>(a.S, 1)));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t blk = t % blocks, bh = t / blocks;
      const int64_t b = bh / a.Hq, h = bh % a.Hq;
      const int64_t kh = h / rep;
      const float* K = a.k + (b * a.Hkv + kh) * a.S * a.D;
      const float* V = a.v + (b * a.Hkv + kh) * a.S * a.Dv;
      const int64_t i0 = blk * kAttentionBlock;
      const int64_t rows = std::min(kAttentionBlock, a.L - i0);
      const float* Q = a.q + ((b * a.Hq + h) * a.L + i0) * a.D;
      float* O = a.out + ((b * a.Hq + h) * a.L + i0) * a.Dv;
      // scores = Q K^T * scale
      sgemm_serial(MatRef{Q, rows, a.D, a.D, 1}, MatRef{K, a.D, a.S, 1, a.D}, scores.data(), a.S, a.scale, 0.0f);
      for (int64_t r = 0; r < rows; ++r) {
        float* s = scores.data() + r * a.S;
        const int64_t i = i0 + r;
        if (a.mask_add) {
          const float* m = a.mask_add + b * a.mb + h * a.mh + i * a.mi;
          for (int64_t j = 0; j < a.S; ++j) s[j] += m[j * a.mj];
        }
        if (a.mask_keep) {
          const bool* m = a.mask_keep + b * a.mb + h * a.mh + i * a.mi;
          for (int64_t j = 0; j < a.S; ++j) {
            if (!m[j * a.mj]) s[j] = -INFINITY;
          }
        }
        if (a.causal) {
          const int64_t last = i + a.S - a.L;  // keys up to here are visible
          for (int64_t j = std::max<int64_t>(last + 1, 0); j < a.S; ++j) s[j] = -INFINITY;
        }
        kern.softmax_row(s, a.S);
      }
      // O = P V
      sgemm_serial(MatRef{scores.data(), rows, a.S, a.S, 1}, MatRef{V, a.S, a.Dv, a.Dv, 1}, O, a.Dv, 1.0f, 0.0f);
    }
  });
}

}  // namespace vek::array::cpu
