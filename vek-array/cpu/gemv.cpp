// One-row products on OpenBLAS's sgemv.
#include "vek-array/cpu/detail/gemv.hpp"

#include <cblas.h>

#include <algorithm>

#include "vek-array/cpu/detail/serial_blas.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {
namespace {

// Columns of b per task: large enough that a task streams a few hundred KiB of the matrix.
constexpr int64_t kColumnsPerTask = 256;

}  // namespace

void sgemv_row(const MatRef& a, const MatRef& b, float* c, float alpha, float beta) {
  const int64_t K = a.cols, N = b.cols;
  if (N == 0) return;
  if (K == 0) {
    for (int64_t j = 0; j < N; ++j) c[j] = beta == 0.0f ? 0.0f : beta * c[j];
    return;
  }
  const blasint incx = static_cast<blasint>(K == 1 ? 1 : a.cs);
  // b[k, n] at p[n * cs + k] (the transpose of a row-major [N, K]): one dot product per row of it.
  const bool columns_contiguous = b.rs == 1 && (N == 1 || b.cs >= K);
  parallel_for(N, kColumnsPerTask, [&](int64_t j0, int64_t j1) {
    const blasint n = static_cast<blasint>(j1 - j0);
    SerialBlas serial;
    if (columns_contiguous) {
      const blasint ld = static_cast<blasint>(std::max<int64_t>(N == 1 ? K : b.cs, 1));
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, static_cast<blasint>(K), alpha, b.p + j0 * b.cs, ld, a.p, incx,
                  beta, c + j0, 1);
    } else {
      const blasint ld = static_cast<blasint>(std::max<int64_t>(K == 1 ? N : b.rs, 1));
      cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(K), n, alpha, b.p + j0 * b.cs, ld, a.p, incx,
                  beta, c + j0, 1);
    }
  });
}

}  // namespace vek::array::cpu
