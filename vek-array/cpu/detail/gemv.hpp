// Products of one row with a matrix on OpenBLAS's matrix-vector kernels: a one-row sgemm packs
// the whole matrix first, which costs more than the product itself.
#pragma once

#include "vek-array/cpu/gemm.hpp"

namespace vek::array::cpu {

// c = alpha * a @ b + beta * c for a row a [1, K] (any column stride) and b [K, N] that is
// blas_readable; c holds N contiguous floats. The columns are cut into blocks chosen from the
// shape alone, each on the pool, so results do not depend on the thread count.
void sgemv_row(const MatRef& a, const MatRef& b, float* c, float alpha, float beta);

}  // namespace vek::array::cpu
