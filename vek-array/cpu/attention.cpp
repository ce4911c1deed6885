// Blocked scaled dot-product attention on OpenBLAS products.
#include "vek-array/cpu/detail/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

namespace {

// Floats of scores a task keeps between tasks; query heads stack only as far as their scores
// fit.
constexpr int64_t kKeptScores = int64_t{1} << 20;

}  // namespace

void attention(const AttentionArgs& a) {
  const int64_t rep = a.Hq / a.Hkv;
  const int64_t stack = std::clamp<int64_t>(kKeptScores / (kAttentionBlock * std::max<int64_t>(a.S, 1)), 1, rep);
  const Kernels& kern = kernels();
  const int64_t blocks = (a.L + kAttentionBlock - 1) / kAttentionBlock;
  // One task per (batch, key-value head, block of query rows): the block's rows of the query
  // heads that share the key-value head stack (`stack` at a time) into one product against its
  // keys, so each key is read once per stack. A head's blocks stay together, so each thread's
  // share holds blocks of every length under a causal mask.
  parallel_for(a.B * a.Hkv * blocks, 1, [&](int64_t t0, int64_t t1) {
    // Kept by the thread: a fresh buffer per task would be mapped and faulted in every time.
    thread_local std::vector<float> scores, queries;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t blk = t % blocks, g = t / blocks;
      const int64_t b = g / a.Hkv, kh = g % a.Hkv;
      const float* K = a.k + (b * a.Hkv + kh) * a.S * a.D;
      const float* V = a.v + (b * a.Hkv + kh) * a.S * a.Dv;
      const int64_t i0 = blk * kAttentionBlock;
      const int64_t rows = std::min(kAttentionBlock, a.L - i0);
      // Under the causal limit no row of the block sees a key past its last row's: those keys
      // are left out of the products (a block that sees none keeps them, to give what the
      // fully masked rows always gave).
      int64_t seen = a.S;
      if (a.causal) {
        const int64_t last = i0 + rows + a.S - a.L;
        if (last > 0 && last < a.S) seen = last;
      }
      const int64_t ld = std::max<int64_t>(seen, 1);
      if (scores.size() < static_cast<size_t>(stack * rows * ld)) scores.resize(static_cast<size_t>(stack * rows * ld));
      for (int64_t r0 = 0; r0 < rep; r0 += stack) {
        const int64_t heads = std::min(stack, rep - r0);
        const float* Q = a.q + ((b * a.Hq + kh * rep + r0) * a.L + i0) * a.D;
        if (heads > 1) {
          // The stacked heads' query rows, head after head.
          const int64_t block = rows * a.D;
          if (queries.size() < static_cast<size_t>(heads * block)) queries.resize(static_cast<size_t>(heads * block));
          for (int64_t r = 0; r < heads; ++r)
            std::copy_n(Q + r * a.L * a.D, block, queries.data() + r * block);
          Q = queries.data();
        }
        // scores = Q K^T * scale
        sgemm_serial(MatRef{Q, heads * rows, a.D, a.D, 1}, MatRef{K, a.D, seen, 1, a.D}, scores.data(), ld, a.scale,
                     0.0f);
        for (int64_t r = 0; r < heads; ++r) {
          const int64_t h = kh * rep + r0 + r;
          for (int64_t row = 0; row < rows; ++row) {
            float* s = scores.data() + (r * rows + row) * ld;
            const int64_t i = i0 + row;
            if (a.mask_add) {
              const float* m = a.mask_add + b * a.mb + h * a.mh + i * a.mi;
              for (int64_t j = 0; j < seen; ++j) s[j] += m[j * a.mj];
            }
            if (a.mask_keep) {
              const bool* m = a.mask_keep + b * a.mb + h * a.mh + i * a.mi;
              for (int64_t j = 0; j < seen; ++j) {
                if (!m[j * a.mj]) s[j] = -INFINITY;
              }
            }
            int64_t visible = seen;
            if (a.causal) {
              // Keys up to i + S - L are visible; a row that sees none is all -inf.
              visible = std::clamp<int64_t>(i + a.S - a.L + 1, 0, seen);
              if (visible == 0) {
                std::fill_n(s, seen, -INFINITY);
                visible = seen;
              }
            }
            kern.softmax_row(s, visible);
            std::fill(s + visible, s + seen, 0.0f);
          }
          // O = P V for this head's rows
          float* O = a.out + ((b * a.Hq + h) * a.L + i0) * a.Dv;
          sgemm_serial(MatRef{scores.data() + r * rows * ld, rows, seen, ld, 1}, MatRef{V, seen, a.Dv, a.Dv, 1}, O,
                       a.Dv, 1.0f, 0.0f);
        }
      }
    }
    // A long prompt's scores are not kept past the call.
    if (scores.capacity() > static_cast<size_t>(kKeptScores)) std::vector<float>().swap(scores);
  });
}

}  // namespace vek::array::cpu
