// OpenBLAS calls for strided matrices.
#include "vek-array/cpu/gemm.hpp"

#include <cblas.h>

#include <algorithm>

#include "vek-array/cpu/detail/serial_blas.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {
namespace {

// Strides of a length-1 axis do not matter; give them values OpenBLAS accepts.
MatRef normalised(MatRef m) {
  if (m.cols == 1) m.cs = 1;
  if (m.rows == 1) m.rs = std::max<int64_t>(m.cols, 1);
  return m;
}

bool layout(const MatRef& in, CBLAS_TRANSPOSE& t, blasint& ld) {
  MatRef m = normalised(in);
  if (m.cs == 1 && m.rs >= std::max<int64_t>(m.cols, 1)) {
    t = CblasNoTrans;
    ld = static_cast<blasint>(m.rs);
    return true;
  }
  if (m.rs == 1 && m.cs >= std::max<int64_t>(m.rows, 1)) {
    t = CblasTrans;
    ld = static_cast<blasint>(m.cs);
    return true;
  }
  return false;
}

}  // namespace

bool blas_readable(const MatRef& m) {
  CBLAS_TRANSPOSE t;
  blasint ld;
  return layout(m, t, ld);
}

void sgemm_serial(const MatRef& a, const MatRef& b, float* c, int64_t ldc, float alpha, float beta) {
  const int64_t M = a.rows, N = b.cols, K = a.cols;
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (int64_t i = 0; i < M; ++i) {
      for (int64_t j = 0; j < N; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    }
    return;
  }
  CBLAS_TRANSPOSE ta, tb;
  blasint lda, ldb;
  layout(a, ta, lda);
  layout(b, tb, ldb);
  SerialBlas serial;
  cblas_sgemm(CblasRowMajor, ta, tb, static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K),
              alpha, a.p, lda, b.p, ldb, beta, c, static_cast<blasint>(ldc));
}

GemmTiles gemm_tiles(int64_t M, int64_t N, int64_t K) {
  // Small products run as one call.
  const double work = static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  if (work < static_cast<double>(1 << 22) || K == 0) return {M, N, 1, 1};
  // About 16 tiles, kept near square: each tile repacks its slices of A and B, and square tiles
  // repack least for their size.
  const int64_t target = 16;
  int64_t tm = M, tn = N;
  auto tiles = [&] { return ((M + tm - 1) / tm) * ((N + tn - 1) / tn); };
  while (tiles() < target) {
    bool can_m = tm >= 2 * kGemmTileM;
    // A few rows of x times a wide weight (a short sequence through a linear layer) would give
    // only N / kGemmTileN tiles; A is small there, and repacking it for narrower tiles is cheap.
    const int64_t side_n = M < 2 * kGemmTileM ? kGemmNarrowTileN : kGemmTileN;
    bool can_n = tn >= 2 * side_n;
    if (!can_m && !can_n) break;
    if (can_m && (!can_n || tm >= tn)) {
      tm = (tm / 2 + kGemmTileM - 1) / kGemmTileM * kGemmTileM;
    } else {
      tn = (tn / 2 + side_n - 1) / side_n * side_n;
    }
  }
  return {tm, tn, (M + tm - 1) / tm, (N + tn - 1) / tn};
}

void sgemm(const MatRef& a, const MatRef& b, float* c, int64_t ldc, float alpha, float beta) {
  const int64_t M = a.rows, N = b.cols, K = a.cols;
  // Tiles depend on the shape only.
  const GemmTiles g = gemm_tiles(M, N, K);
  if (g.nm * g.nn == 1) {
    sgemm_serial(a, b, c, ldc, alpha, beta);
    return;
  }
  parallel_for(g.nm * g.nn, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t i0 = (t / g.nn) * g.tm, j0 = (t % g.nn) * g.tn;
      MatRef at{a.p + i0 * a.rs, std::min(g.tm, M - i0), K, a.rs, a.cs};
      MatRef bt{b.p + j0 * b.cs, K, std::min(g.tn, N - j0), b.rs, b.cs};
      sgemm_serial(at, bt, c + i0 * ldc + j0, ldc, alpha, beta);
    }
  });
}

const char* blas_core_name() { return openblas_get_corename(); }

}  // namespace vek::array::cpu
