// The one-token quantized product with AVX-512 VNNI: the activation is quantized to int8 per
// group, codes are unpacked to bytes in registers and multiplied with vpdpbusd; group scales
// are applied per 32-bit lane. Compiled for AVX-512 here only; callers check the CPU first.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/thread_pool.hpp"

// Only the functions below get the AVX-512 target; the headers above stay baseline, so no inline
// function shared with other files is ever compiled for instructions the CPU may lack.
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,fma,f16c"))), apply_to = function)

namespace vek::array::cpu {
namespace {




template <class S>
inline __m512 load16(const S* p, __mmask16 m) {
  if constexpr (std::is_same_v<S, float>) {
    return _mm512_maskz_loadu_ps(m, p);
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    __m256i h = _mm256_maskz_loadu_epi16(m, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  } else {
    __m256i h = _mm256_maskz_loadu_epi16(m, p);
    return _mm512_cvtph_ps(h);
  }
}

// The x rows prepared for the integer products, kept per thread so a call allocates nothing
// once the buffers have grown to the shape.
struct Prepared {
  std::vector<int8_t> xq;  // per row: per 64-byte code chunk, PER streams of 64 bytes
  std::vector<float> sx;   // per row: activation scale per group (zero-padded to whole superblocks)
  std::vector<float> xs;   // per row: exact sum of the group's activations
  int64_t xq_row = 0, s_row = 0;
};

template <int BITS, int GROUP>
void prepare(const float* x, int64_t m, int64_t K, Prepared& p) {
  constexpr int PER = 8 / BITS;
  constexpr int CE = 64 * PER;
  constexpr int CPS = GROUP * BITS / 32;
  const int64_t G = K / GROUP, nsb = (G + 15) / 16;
  p.xq_row = nsb * CPS * PER * 64;
  p.s_row = nsb * 16;
  p.xq.assign(static_cast<size_t>(m * p.xq_row), 0);
  p.sx.assign(static_cast<size_t>(m * p.s_row), 0.0f);
  p.xs.assign(static_cast<size_t>(m * p.s_row), 0.0f);
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  alignas(64) int8_t q8[GROUP];
  for (int64_t mi = 0; mi < m; ++mi) {
    const float* xr = x + mi * K;
    int8_t* xq = p.xq.data() + mi * p.xq_row;
    for (int64_t g = 0; g < G; ++g) {
      const float* xg = xr + g * GROUP;
      __m512 vmax = _mm512_setzero_ps(), vsum = _mm512_setzero_ps();
      for (int i = 0; i < GROUP; i += 16) {
        const __m512 v = _mm512_loadu_ps(xg + i);
        vmax = _mm512_max_ps(vmax, _mm512_and_ps(v, sign));
        vsum = _mm512_add_ps(vsum, v);
      }
      const float d = _mm512_reduce_max_ps(vmax) / 127.0f;
      const float id = d > 0 ? 1.0f / d : 0.0f;
      p.sx[static_cast<size_t>(mi * p.s_row + g)] = d;
      p.xs[static_cast<size_t>(mi * p.s_row + g)] = _mm512_reduce_add_ps(vsum);
      const __m512 vid = _mm512_set1_ps(id);
      for (int i = 0; i < GROUP; i += 16) {
        // Round to nearest even, then saturate to int8 (|x * id| <= 127 anyway).
        const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + i), vid));
        _mm_store_si128(reinterpret_cast<__m128i*>(q8 + i), _mm512_cvtsepi32_epi8(q));
      }
      // Element e sits in chunk e / CE, stream e % PER, byte (e % CE) / PER.
      for (int i = 0; i < GROUP; ++i) {
        const int64_t e = g * GROUP + i, c = e / CE, in = e % CE;
        xq[c * PER * 64 + (in % PER) * 64 + in / PER] = q8[i];
      }
    }
  }
}

Prepared& thread_prepared() {
  thread_local Prepared p;
  return p;
}

// Rows of W taken together: they share the activation loads and give the core independent
// chains.
constexpr int kRowBlock = 4;

template <int BITS, int GROUP, class S>
void run(const float* x, int64_t m, const QMatrix& W, float* out) {
  constexpr int PER = 8 / BITS;
  constexpr int CE = 64 * PER;
  constexpr int CPS = GROUP * BITS / 32;
  constexpr int NR = kRowBlock;
  const int64_t K = W.k, G = K / GROUP, nsb = (G + 15) / 16;
  const int64_t row_bytes = K * BITS / 8;
  Prepared& P = thread_prepared();
  prepare<BITS, GROUP>(x, m, K, P);
  // Lane l of chunk cc (within a superblock of 16 groups) belongs to group idx[cc][l].
  alignas(64) int32_t idx_tab[CPS][16];
  for (int cc = 0; cc < CPS; ++cc) {
    for (int l = 0; l < 16; ++l) idx_tab[cc][l] = (cc * CE + l * 4 * PER) / GROUP;
  }
  const __m512i low = _mm512_set1_epi8(static_cast<char>((1 << BITS) - 1));
  // Long contiguous runs of rows per task keep the hardware prefetchers streaming; the run
  // length depends on the shape only.
  const int64_t grain = std::max<int64_t>(
      8, std::min<int64_t>((256 << 10) / std::max<int64_t>(1, row_bytes), (W.rows + 31) / 32));
  const bool packed_rows = W.w_stride * 4 == row_bytes && W.s_stride == G;
  const int64_t srow_bytes = G * static_cast<int64_t>(sizeof(S));
  const int64_t ahead = std::max<int64_t>(NR, (8192 / std::max<int64_t>(1, row_bytes)) / NR * NR);
  // One chunk of codes against the prepared activations: the int32 lane sums.
  auto dot_chunk = [&](const __m512i codes, const int8_t* xq) {
    __m512i iacc = _mm512_setzero_si512();
    for (int s = 0; s < PER; ++s) {
      __m512i v = s == 0 ? codes : _mm512_srli_epi16(codes, s * BITS);
      if constexpr (BITS < 8) v = _mm512_and_si512(v, low);
      iacc = _mm512_dpbusd_epi32(iacc, v, _mm512_loadu_si512(xq + s * 64));
    }
    return iacc;
  };
  const int64_t whole = row_bytes / 64;  // full 64-byte chunks per row
  // Rows r[0..NR) (repeats of the last row when fewer are left) against x row mi.
  auto rows_dot = [&](const int64_t* r, int64_t mi) {
    const int8_t* xqr = P.xq.data() + mi * P.xq_row;
    const float* sxr = P.sx.data() + mi * P.s_row;
    const float* xsr = P.xs.data() + mi * P.s_row;
    const uint8_t* pw[NR];
    const S* ps[NR];
    const S* pb[NR];
    __m512 acc[NR], bacc[NR], cs[NR];
    for (int j = 0; j < NR; ++j) {
      pw[j] = reinterpret_cast<const uint8_t*>(W.w + r[j] * W.w_stride);
      ps[j] = static_cast<const S*>(W.scales) + r[j] * W.s_stride;
      pb[j] = static_cast<const S*>(W.biases) + r[j] * W.s_stride;
      acc[j] = _mm512_setzero_ps();
      bacc[j] = _mm512_setzero_ps();
    }
    for (int64_t sb = 0; sb < nsb; ++sb) {
      const int64_t rem = std::min<int64_t>(16, G - sb * 16);
      const __mmask16 m16 = rem == 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rem) - 1);
      const __m512 sxv = _mm512_loadu_ps(sxr + sb * 16);
      const __m512 xsv = _mm512_loadu_ps(xsr + sb * 16);
      for (int j = 0; j < NR; ++j) {
        cs[j] = _mm512_mul_ps(load16<S>(ps[j] + sb * 16, m16), sxv);
        bacc[j] = _mm512_fmadd_ps(load16<S>(pb[j] + sb * 16, m16), xsv, bacc[j]);
      }
      const int64_t c0 = sb * CPS;
      if (c0 + CPS <= whole) {
#pragma unroll 32
        for (int cc = 0; cc < CPS; ++cc) {
          const int64_t c = c0 + cc;
          const int8_t* xq = xqr + c * PER * 64;
          const __m512i idx = _mm512_load_si512(idx_tab[cc]);
#pragma unroll 8
          for (int j = 0; j < NR; ++j) {
            const __m512i ia = dot_chunk(_mm512_loadu_si512(pw[j] + c * 64), xq);
            acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia), _mm512_permutexvar_ps(idx, cs[j]), acc[j]);
          }
        }
      } else {
        // The row's last superblock: whole chunks, then a partial one.
        for (int cc = 0; cc < CPS && (c0 + cc) * 64 < row_bytes; ++cc) {
          const int64_t c = c0 + cc;
          const int64_t left = row_bytes - c * 64;
          const __mmask64 mask = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
          const int8_t* xq = xqr + c * PER * 64;
          const __m512i idx = _mm512_load_si512(idx_tab[cc]);
          for (int j = 0; j < NR; ++j) {
            const __m512i ia = dot_chunk(_mm512_maskz_loadu_epi8(mask, pw[j] + c * 64), xq);
            acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia), _mm512_permutexvar_ps(idx, cs[j]), acc[j]);
          }
        }
      }
    }
    for (int j = 0; j < NR; ++j) out[mi * W.rows + r[j]] = _mm512_reduce_add_ps(acc[j]) + _mm512_reduce_add_ps(bacc[j]);
  };
  parallel_for(W.rows, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; r += NR) {
      if (packed_rows && r + ahead + NR <= r1) {
        // Rows about 8 KiB further on, with their scales and biases: far enough ahead to cover
        // memory latency.
        const auto* codes = reinterpret_cast<const char*>(W.w + (r + ahead) * W.w_stride);
        for (int64_t off = 0; off < NR * row_bytes; off += 64) _mm_prefetch(codes + off, _MM_HINT_T0);
        const auto* sc = reinterpret_cast<const char*>(static_cast<const S*>(W.scales) + (r + ahead) * W.s_stride);
        const auto* bc = reinterpret_cast<const char*>(static_cast<const S*>(W.biases) + (r + ahead) * W.s_stride);
        for (int64_t off = 0; off < NR * srow_bytes; off += 64) {
          _mm_prefetch(sc + off, _MM_HINT_T0);
          _mm_prefetch(bc + off, _MM_HINT_T0);
        }
      }
      int64_t rows[NR];
      for (int j = 0; j < NR; ++j) rows[j] = std::min(r + j, r1 - 1);
      for (int64_t mi = 0; mi < m; ++mi) rows_dot(rows, mi);
    }
  });
}

template <int BITS, int GROUP>
void by_dtype(const float* x, int64_t m, const QMatrix& W, float* out) {
  switch (W.sdtype) {
    case Dtype::bfloat16: run<BITS, GROUP, bfloat16_t>(x, m, W, out); break;
    case Dtype::float16: run<BITS, GROUP, float16_t>(x, m, W, out); break;
    default: run<BITS, GROUP, float>(x, m, W, out); break;
  }
}

template <int BITS>
void by_group(const float* x, int64_t m, const QMatrix& W, float* out) {
  switch (W.group) {
    case 32: by_dtype<BITS, 32>(x, m, W, out); break;
    case 64: by_dtype<BITS, 64>(x, m, W, out); break;
    default: by_dtype<BITS, 128>(x, m, W, out); break;
  }
}

}  // namespace

bool qmv_avx512_handles(const QMatrix& W) {
  return (W.bits == 2 || W.bits == 4 || W.bits == 8) && (W.group == 32 || W.group == 64 || W.group == 128) &&
         (W.sdtype == Dtype::float32 || W.sdtype == Dtype::bfloat16 || W.sdtype == Dtype::float16);
}

void qmv_avx512(const float* x, int64_t m, const QMatrix& W, float* out) {
  switch (W.bits) {
    case 2: by_group<2>(x, m, W, out); break;
    case 4: by_group<4>(x, m, W, out); break;
    default: by_group<8>(x, m, W, out); break;
  }
}

}  // namespace vek::array::cpu

#pragma clang attribute pop
