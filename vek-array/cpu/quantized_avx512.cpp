// The one-token quantized product with AVX-512 VNNI: the activation is quantized to int8 per
// group, codes are unpacked to bytes in registers and multiplied with vpdpbusd; group scales
// are applied per 32-bit lane. Compiled for AVX-512 here only; callers check the CPU first.
#pragma GCC push_options
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // false alarms inside GCC 12's intrinsic headers
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,fma,f16c")

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/thread_pool.hpp"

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

// One x row prepared for the integer products.
struct Prepared {
  std::vector<int8_t> xq;  // per 64-byte code chunk, PER streams of 64 bytes
  std::vector<float> sx;   // activation scale per group (zero-padded to whole superblocks)
  std::vector<float> xs;   // exact sum of the group's activations
};

template <int BITS, int GROUP>
Prepared prepare(const float* x, int64_t K) {
  constexpr int PER = 8 / BITS;
  constexpr int CE = 64 * PER;
  constexpr int CPS = GROUP * BITS / 32;
  const int64_t G = K / GROUP, nsb = (G + 15) / 16;
  Prepared p;
  p.xq.assign(static_cast<size_t>(nsb * CPS * PER * 64), 0);
  p.sx.assign(static_cast<size_t>(nsb * 16), 0.0f);
  p.xs.assign(static_cast<size_t>(nsb * 16), 0.0f);
  std::vector<int8_t> natural(static_cast<size_t>(K));
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  for (int64_t g = 0; g < G; ++g) {
    const float* xg = x + g * GROUP;
    __m512 vmax = _mm512_setzero_ps(), vsum = _mm512_setzero_ps();
    for (int i = 0; i < GROUP; i += 16) {
      const __m512 v = _mm512_loadu_ps(xg + i);
      vmax = _mm512_max_ps(vmax, _mm512_and_ps(v, sign));
      vsum = _mm512_add_ps(vsum, v);
    }
    const float amax = _mm512_reduce_max_ps(vmax);
    const float d = amax / 127.0f;
    const float id = d > 0 ? 1.0f / d : 0.0f;
    p.sx[g] = d;
    p.xs[g] = _mm512_reduce_add_ps(vsum);
    const __m512 vid = _mm512_set1_ps(id);
    for (int i = 0; i < GROUP; i += 16) {
      // Round to nearest even, then saturate to int8 (|x * id| <= 127 anyway).
      const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + i), vid));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(natural.data() + g * GROUP + i), _mm512_cvtsepi32_epi8(q));
    }
  }
  // Chunk c, stream s (the code's position in its byte), byte j.
  const int64_t chunks = (K + CE - 1) / CE;
  natural.resize(static_cast<size_t>(chunks * CE), 0);
  for (int64_t c = 0; c < chunks; ++c) {
    const int8_t* src = natural.data() + c * CE;
    int8_t* dst = p.xq.data() + c * PER * 64;
    for (int s = 0; s < PER; ++s) {
      for (int j = 0; j < 64; ++j) dst[s * 64 + j] = src[j * PER + s];
    }
  }
  return p;
}

template <int BITS, int GROUP, class S>
void run(const float* x, int64_t m, const QMatrix& W, float* out) {
  constexpr int PER = 8 / BITS;
  constexpr int CE = 64 * PER;
  constexpr int CPS = GROUP * BITS / 32;
  const int64_t K = W.k, G = K / GROUP, nsb = (G + 15) / 16;
  const int64_t row_bytes = K * BITS / 8;
  std::vector<Prepared> prep;
  prep.reserve(static_cast<size_t>(m));
  for (int64_t mi = 0; mi < m; ++mi) prep.push_back(prepare<BITS, GROUP>(x + mi * K, K));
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
  const int64_t ahead = std::max<int64_t>(2, (8192 / std::max<int64_t>(1, row_bytes)) / 2 * 2);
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
  // Rows ra and rb (the same row when one is left) against x row mi: two rows share the
  // activation loads and give the core two independent chains.
  auto rows_dot = [&](int64_t ra, int64_t rb, int64_t mi) {
    const Prepared& P = prep[static_cast<size_t>(mi)];
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(W.w + ra * W.w_stride);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(W.w + rb * W.w_stride);
    const S* sa = static_cast<const S*>(W.scales) + ra * W.s_stride;
    const S* sb_ = static_cast<const S*>(W.scales) + rb * W.s_stride;
    const S* ba = static_cast<const S*>(W.biases) + ra * W.s_stride;
    const S* bb = static_cast<const S*>(W.biases) + rb * W.s_stride;
    __m512 acc_a = _mm512_setzero_ps(), acc_b = _mm512_setzero_ps();
    __m512 bacc_a = _mm512_setzero_ps(), bacc_b = _mm512_setzero_ps();
    for (int64_t sb = 0; sb < nsb; ++sb) {
      const int64_t rem = std::min<int64_t>(16, G - sb * 16);
      const __mmask16 m16 = rem == 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rem) - 1);
      const __m512 sxv = _mm512_loadu_ps(P.sx.data() + sb * 16);
      const __m512 xsv = _mm512_loadu_ps(P.xs.data() + sb * 16);
      const __m512 cs_a = _mm512_mul_ps(load16<S>(sa + sb * 16, m16), sxv);
      const __m512 cs_b = _mm512_mul_ps(load16<S>(sb_ + sb * 16, m16), sxv);
      bacc_a = _mm512_fmadd_ps(load16<S>(ba + sb * 16, m16), xsv, bacc_a);
      bacc_b = _mm512_fmadd_ps(load16<S>(bb + sb * 16, m16), xsv, bacc_b);
      const int64_t c0 = sb * CPS;
      if (c0 + CPS <= whole) {
#pragma GCC unroll 32
        for (int cc = 0; cc < CPS; ++cc) {
          const int64_t c = c0 + cc;
          const int8_t* xq = P.xq.data() + c * PER * 64;
          const __m512i idx = _mm512_load_si512(idx_tab[cc]);
          const __m512i ia = dot_chunk(_mm512_loadu_si512(pa + c * 64), xq);
          const __m512i ib = dot_chunk(_mm512_loadu_si512(pb + c * 64), xq);
          acc_a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia), _mm512_permutexvar_ps(idx, cs_a), acc_a);
          acc_b = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ib), _mm512_permutexvar_ps(idx, cs_b), acc_b);
        }
      } else {
        // The row's last superblock: whole chunks, then a partial one.
        for (int cc = 0; cc < CPS && (c0 + cc) * 64 < row_bytes; ++cc) {
          const int64_t c = c0 + cc;
          const int64_t left = row_bytes - c * 64;
          const __mmask64 mask = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
          const int8_t* xq = P.xq.data() + c * PER * 64;
          const __m512i idx = _mm512_load_si512(idx_tab[cc]);
          const __m512i ia = dot_chunk(_mm512_maskz_loadu_epi8(mask, pa + c * 64), xq);
          const __m512i ib = dot_chunk(_mm512_maskz_loadu_epi8(mask, pb + c * 64), xq);
          acc_a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ia), _mm512_permutexvar_ps(idx, cs_a), acc_a);
          acc_b = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ib), _mm512_permutexvar_ps(idx, cs_b), acc_b);
        }
      }
    }
    out[mi * W.rows + ra] = _mm512_reduce_add_ps(acc_a) + _mm512_reduce_add_ps(bacc_a);
    out[mi * W.rows + rb] = _mm512_reduce_add_ps(acc_b) + _mm512_reduce_add_ps(bacc_b);
  };
  parallel_for(W.rows, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; r += 2) {
      const int nr = r + 1 < r1 ? 2 : 1;
      if (packed_rows && r + ahead + 2 <= r1) {
        // Rows about 8 KiB further on, with their scales and biases: far enough ahead to cover
        // memory latency.
        const auto* codes = reinterpret_cast<const char*>(W.w + (r + ahead) * W.w_stride);
        for (int64_t off = 0; off < 2 * row_bytes; off += 64) _mm_prefetch(codes + off, _MM_HINT_T0);
        const auto* sc = reinterpret_cast<const char*>(static_cast<const S*>(W.scales) + (r + ahead) * W.s_stride);
        const auto* bc = reinterpret_cast<const char*>(static_cast<const S*>(W.biases) + (r + ahead) * W.s_stride);
        for (int64_t off = 0; off < 2 * srow_bytes; off += 64) {
          _mm_prefetch(sc + off, _MM_HINT_T0);
          _mm_prefetch(bc + off, _MM_HINT_T0);
        }
      }
      for (int64_t mi = 0; mi < m; ++mi) rows_dot(r, r + nr - 1, mi);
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

#pragma GCC pop_options
