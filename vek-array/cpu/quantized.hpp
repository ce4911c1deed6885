// Kernels for MLX's affine group quantization: products and row dequantization straight from
// the packed codes. A row of k elements is a little-endian bit stream of k * bits bits in
// uint32 words; element i of group g (i in [g*group, (g+1)*group)) is scale[g] * q_i + bias[g].
#pragma once

#include <cstdint>

#include "vek-array/dtype.hpp"

namespace vek::array::cpu {

// A packed matrix of `rows` rows of `k` elements. Scales and biases share one floating dtype.
struct QMatrix {
  const uint32_t* w;
  int64_t w_stride;  // words from one row to the next
  const void* scales;
  const void* biases;
  int64_t s_stride;  // elements from one row of scales (and biases) to the next
  Dtype sdtype;
  int64_t rows, k;
  int group, bits;
};

// Which one-token kernel runs: chosen from the CPU's features by default; tests and benchmarks
// may force the portable one.
enum class QKernel { automatic, portable, avx512_vnni };
void set_qkernel(QKernel k);
// The kernel products with few rows of x use now (never `automatic`).
QKernel active_qkernel();
bool avx512_vnni_supported();

// Rows of x up to which the integer dot-product kernel is used; more rows dequantize tiles of
// the weight and multiply them on OpenBLAS.
inline constexpr int64_t kQmvMaxRows = 8;

// out[m, rows] = x[m, k] @ W^T for x float32 row-major.
void qmm_t(const float* x, int64_t m, const QMatrix& W, float* out);
// out[m, cols] = x[m, W.rows] @ W for W of W.rows rows of W.k (= cols) elements.
void qmm_n(const float* x, int64_t m, const QMatrix& W, float* out);
// Rows [r0, r0 + n) of W as floats, n x k row-major.
void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out);

// The AVX-512 VNNI product for few x rows and bits 2, 4 or 8 (quantized_avx512.cpp): x is
// quantized to int8 per group and multiplied with integer dot products. Only call when
// avx512_vnni_supported().
bool qmv_avx512_handles(const QMatrix& W);
void qmv_avx512(const float* x, int64_t m, const QMatrix& W, float* out);

}  // namespace vek::array::cpu
