// The few-row quantized product and the row dequantization of the AVX2 level, in a file of
// its own so that the level's kernels compile in parallel (its table: kernels_avx2.cpp).
#define VEK_LEVEL_AVX2
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx2 {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_lanes.inc"
#include "vek-array/cpu/quantized_simd.inc"
}  // namespace
}  // namespace at_avx2

void avx2::qmv(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out) { at_avx2::qmv(x, m, W, out); }
void avx2::dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out) { at_avx2::dequantize_rows(W, r0, n, out); }

}  // namespace vek::array::cpu
