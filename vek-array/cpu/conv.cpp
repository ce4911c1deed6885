// Convolutions: im2col blocks on OpenBLAS, a direct depthwise loop, and the transposed 1-D
// convolution as a product followed by an overlap-add.
#include "vek-array/cpu/detail/conv.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {
namespace {

constexpr int64_t kColsBudget = 1 << 22;  // floats of patches per block

// Room for at least n floats, kept by the calling thread for its next convolution: a fresh
// zeroed block per call cost more than the patches it held (page faults and a memset).
// The contents are left as they were.
float* scratch(size_t n) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < n) {
    buffer.reset(new float[n]);
    capacity = n;
  }
  return buffer.get();
}

// One task per block of output positions: a 1-D convolution has a single output row, so the
// positions, not the rows, must be what is shared out. The weight is turned to [taps, C] first
// so the channel loop reads both operands contiguously; each output sums its taps in the same
// order as before, whichever thread computes it.
void depthwise(const Conv2dArgs& a) {
  const int64_t C = a.Cin, taps = a.kH * a.kW;
  std::vector<float> by_tap(static_cast<size_t>(taps * C));
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t t = 0; t < taps; ++t) by_tap[static_cast<size_t>(t * C + c)] = a.w[c * taps + t];
  }
  const int64_t per_image = a.oH * a.oW;
  parallel_for(a.N * per_image, 16, [&](int64_t b, int64_t e) {
    std::vector<float> acc(static_cast<size_t>(C));
    for (int64_t pos = b; pos < e; ++pos) {
      const int64_t n = pos / per_image, oh = (pos % per_image) / a.oW, ow = pos % a.oW;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int64_t kh = 0; kh < a.kH; ++kh) {
        const int64_t ih = oh * a.sh + kh * a.dh - a.ph;
        if (ih < 0 || ih >= a.H) continue;
        for (int64_t kw = 0; kw < a.kW; ++kw) {
          const int64_t iw = ow * a.sw + kw * a.dw - a.pw;
          if (iw < 0 || iw >= a.W) continue;
          const float* xp = a.x + ((n * a.H + ih) * a.W + iw) * C;
          const float* wp = by_tap.data() + (kh * a.kW + kw) * C;
          for (int64_t c = 0; c < C; ++c) acc[c] += xp[c] * wp[c];
        }
      }
      std::memcpy(a.out + pos * C, acc.data(), static_cast<size_t>(C) * sizeof(float));
    }
  });
}

}  // namespace

void conv2d(const Conv2dArgs& a) {
  const int64_t Cg = a.Cin / a.groups, Cog = a.Cout / a.groups;
  if (Cg == 1 && Cog == 1) {
    depthwise(a);
    return;
  }
  const int64_t KK = a.kH * a.kW * Cg;
  const int64_t P = a.oH * a.oW;
  const int64_t block = std::max<int64_t>(1, std::min(P, kColsBudget / std::max<int64_t>(KK, 1)));
  // The products are those sgemm would make of each block of patches, tile by tile, but each
  // tile gathers its own rows of patches: one pass over the pool for the whole convolution
  // instead of two per block, and a tile's patches are still in cache when it multiplies them.
  struct Tile {
    int64_t n, g, p0, rows, j0, cols;
  };
  std::vector<Tile> tiles;
  for (int64_t n = 0; n < a.N; ++n) {
    for (int64_t g = 0; g < a.groups; ++g) {
      for (int64_t p0 = 0; p0 < P; p0 += block) {
        const int64_t pn = std::min(block, P - p0);
        const GemmTiles t = gemm_tiles(pn, Cog, KK);
        for (int64_t i = 0; i < t.nm * t.nn; ++i) {
          const int64_t i0 = (i / t.nn) * t.tm, j0 = (i % t.nn) * t.tn;
          tiles.push_back({n, g, p0 + i0, std::min(t.tm, pn - i0), j0, std::min(t.tn, Cog - j0)});
        }
      }
    }
  }
  parallel_for(static_cast<int64_t>(tiles.size()), 1, [&](int64_t t0, int64_t t1) {
    for (int64_t ti = t0; ti < t1; ++ti) {
      const Tile& t = tiles[static_cast<size_t>(ti)];
      float* cols = scratch(static_cast<size_t>(t.rows * KK));
      for (int64_t pi = 0; pi < t.rows; ++pi) {
        const int64_t p = t.p0 + pi, oh = p / a.oW, ow = p % a.oW;
        float* dst = cols + pi * KK;
        for (int64_t kh = 0; kh < a.kH; ++kh) {
          const int64_t ih = oh * a.sh + kh * a.dh - a.ph;
          for (int64_t kw = 0; kw < a.kW; ++kw) {
            const int64_t iw = ow * a.sw + kw * a.dw - a.pw;
            float* d = dst + (kh * a.kW + kw) * Cg;
            if (ih < 0 || ih >= a.H || iw < 0 || iw >= a.W) {
              std::fill(d, d + Cg, 0.0f);
            } else {
              std::memcpy(d, a.x + ((t.n * a.H + ih) * a.W + iw) * a.Cin + t.g * Cg,
                          static_cast<size_t>(Cg) * sizeof(float));
            }
          }
        }
      }
      MatRef A{cols, t.rows, KK, KK, 1};
      MatRef Bm{a.w + (t.g * Cog + t.j0) * KK, KK, t.cols, 1, KK};
      sgemm_serial(A, Bm, a.out + (t.n * P + t.p0) * a.Cout + t.g * Cog + t.j0, a.Cout, 1.0f, 0.0f);
    }
  });
}

void conv_transpose1d(const ConvTranspose1dArgs& a) {
  const int64_t Cg = a.Cin / a.groups, Cog = a.Cout / a.groups;
  const int64_t cols = Cog * a.K;
  const int64_t block = std::max<int64_t>(1, std::min(a.L, kColsBudget / std::max<int64_t>(cols, 1)));
  float* prod = scratch(static_cast<size_t>(block * cols));
  std::memset(a.out, 0, static_cast<size_t>(a.N * a.oL * a.Cout) * sizeof(float));
  for (int64_t n = 0; n < a.N; ++n) {
    for (int64_t g = 0; g < a.groups; ++g) {
      for (int64_t l0 = 0; l0 < a.L; l0 += block) {
        const int64_t ln = std::min(block, a.L - l0);
        MatRef A{a.x + (n * a.L + l0) * a.Cin + g * Cg, ln, Cg, a.Cin, 1};
        MatRef Bm{a.w + g * Cog * a.K * Cg, Cg, cols, 1, Cg};
        sgemm(A, Bm, prod, cols, 1.0f, 0.0f);
        // Overlap-add, split over output channels so each output sums in one fixed order.
        parallel_for(Cog, std::max<int64_t>(1, Cog / 8), [&](int64_t cb, int64_t ce) {
          for (int64_t l = 0; l < ln; ++l) {
            for (int64_t k = 0; k < a.K; ++k) {
              const int64_t t = (l0 + l) * a.stride + k * a.dilation - a.padding;
              if (t < 0 || t >= a.oL) continue;
              float* y = a.out + (n * a.oL + t) * a.Cout + g * Cog;
              const float* pr = prod + l * cols + k;
              for (int64_t co = cb; co < ce; ++co) y[co] += pr[co * a.K];
            }
          }
        });
      }
    }
  }
}

}  // namespace vek::array::cpu
