// Single-precision matrix products on OpenBLAS, for matrices given by pointer and strides.
#pragma once

#include <cstdint>

namespace vek::array::cpu {

// A rows x cols float matrix: element (i, j) at p[i * rs + j * cs].
struct MatRef {
  const float* p;
  int64_t rows, cols, rs, cs;
};

// True when OpenBLAS can read the matrix as it lies (one of the strides 1).
bool blas_readable(const MatRef& m);

// Smallest tile sides of a threaded product.
inline constexpr int64_t kGemmTileM = 128;
inline constexpr int64_t kGemmTileN = 256;
// Narrower tiles for products of fewer than 2 * kGemmTileM rows, which cannot be cut by rows.
inline constexpr int64_t kGemmNarrowTileN = 128;

// The tiles sgemm cuts an M x N product of inner size K into: nm x nn tiles of tm x tn (the
// last of a row or column shorter); a single tile for a product small enough for one call.
struct GemmTiles {
  int64_t tm, tn, nm, nn;
};
GemmTiles gemm_tiles(int64_t M, int64_t N, int64_t K);

// C = alpha * A @ B + beta * C, C row-major with leading dimension ldc. A and B must be
// blas_readable. Large products are cut into tiles chosen from the shape alone, each computed
// by one single-threaded OpenBLAS call on the pool: OpenBLAS's own threading gives results
// that change with the thread count.
void sgemm(const MatRef& a, const MatRef& b, float* c, int64_t ldc, float alpha, float beta);
// The same as one OpenBLAS call on the calling thread.
void sgemm_serial(const MatRef& a, const MatRef& b, float* c, int64_t ldc, float alpha, float beta);

// The name of the OpenBLAS kernel set in use ("Haswell", "SkylakeX", ...).
const char* blas_core_name();

}  // namespace vek::array::cpu
