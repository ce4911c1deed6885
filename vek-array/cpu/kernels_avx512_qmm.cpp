// The many-row quantized product of the AVX-512 level, in a file of its own so that the level's
// kernels compile in parallel (its table: kernels_avx512.cpp).
#define VEK_LEVEL_AVX512
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx512 {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_lanes.inc"
#include "vek-array/cpu/qmm_simd.inc"
}  // namespace
}  // namespace at_avx512

bool avx512::qmm(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out) { return at_avx512::qmm(x, m, W, out); }

}  // namespace vek::array::cpu
