// The kernels of one instruction-set level, and the table of the level in use. The operations
// call kernels() once per call; every level computes what the portable form does (the integer
// few-row product within the rounding of its int8 activations), so tests compare each level
// with the portable one.
#pragma once

#include <cstdint>
#include <span>

#include "vek-array/cpu/detail/decode_attention.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/quantized.hpp"

namespace vek::array::cpu {

// The element-wise operations with a row kernel for contiguous bfloat16 operands.
enum class RowOp : uint8_t { add, multiply };

struct Kernels {
  Isa isa;
  // out[i][m, W[i].rows] = x[m, k] @ W[i]^T for m <= kQmvMaxRows and matrices of one k, group,
  // bit width and scale dtype: x is prepared once and all the products run as one job. Each
  // task casts its rows where the output asks for it.
  void (*qmv)(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out);
  void (*dequantize_rows)(const QMatrix& W, int64_t r0, int64_t n, float* out);
  // The same for more rows, on x quantized to int8 as the few-row product does it; false,
  // computing nothing, for matrices the level has no such kernel for (null when it has none).
  bool (*qmm)(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out);
  // One task of a decode-attention job; its partial results go to the job's `part`.
  void (*decode_attention_task)(const DecodeJob& job, int64_t task, DecodeScratch& scratch);
  // n contiguous values between float32 and bfloat16 or float16 (either way); false, converting
  // nothing, for any other pair.
  bool (*convert)(const void* src, Dtype from, void* dst, Dtype to, int64_t n);
  // out[i] = a[i] op b[i] over n contiguous bfloat16 values: computed in float32 and rounded
  // back one value at a time, as the element-wise operations do.
  void (*bf16_row_op)(RowOp op, const uint16_t* a, const uint16_t* b, uint16_t* out, int64_t n);
  // One row of d floats normalised: (x - mean) / sqrt(var + eps) when `centre`, else
  // x / sqrt(mean(x^2) + eps); then times w and plus b where given (else null).
  void (*norm_row)(const float* x, int64_t d, const float* w, const float* b, float eps, bool centre, float* out);
  // out[i] = e^x[i], or 1 / (1 + e^-x[i]), over n floats; out may be x.
  void (*exp_row)(const float* x, int64_t n, float* out);
  void (*sigmoid_row)(const float* x, int64_t n, float* out);
  // A row of n floats replaced by its softmax.
  void (*softmax_row)(float* s, int64_t n);
  // A row's first 2 * half values rotated: pairs (i, i + half), or (2i, 2i + 1) when
  // `traditional`, by the angles whose half cosines and sines are given; the rest untouched.
  void (*rope_row)(const float* x, const float* cos, const float* sin, int64_t half, bool traditional, float* out);
};

// The table of active_isa().
const Kernels& kernels();
// The table of a level the CPU supports.
const Kernels& kernels_for(Isa isa);

// Each level's table, defined in its own file.
const Kernels& portable_kernels();
const Kernels& avx2_kernels();
const Kernels& avx_vnni_kernels();
const Kernels& avx512_kernels();
const Kernels& avx512_vnni_kernels();

// The quantized products of the SIMD levels whose tables are built elsewhere: each family in
// a file of its own (kernels_<level>_qmv.cpp, kernels_<level>_qmm.cpp) so that a level's
// kernels compile in parallel.
namespace avx2 {
void qmv(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out);
void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out);
bool qmm(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out);
}  // namespace avx2
namespace avx512 {
void qmv(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out);
void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out);
bool qmm(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out);
}  // namespace avx512
namespace avx_vnni {
bool qmm(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out);
}  // namespace avx_vnni
namespace avx512_vnni {
bool qmm(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out);
}  // namespace avx512_vnni

// The portable forms (quantized.cpp; the rest in kernels_portable.cpp).
namespace portable {
void qmv(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out);
void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out);
}  // namespace portable

}  // namespace vek::array::cpu
