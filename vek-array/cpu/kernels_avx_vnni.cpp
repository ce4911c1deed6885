// The table of the AVX2 + FMA + F16C with AVX-VNNI level, with its few-row quantized product
// and row dequantization; its many-row product is in kernels_avx_vnni_qmm.cpp.
#define VEK_LEVEL_AVX_VNNI
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx_vnni {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_lanes.inc"
#include "vek-array/cpu/quantized_simd.inc"
}  // namespace
}  // namespace at_avx_vnni

const Kernels& avx_vnni_kernels() {
  // The avx2 level's kernels but for the quantized ones, which use the dot-product instruction.
  static const Kernels k = [] {
    Kernels t = avx2_kernels();
    t.isa = Isa::avx_vnni;
    t.qmv = at_avx_vnni::qmv;
    t.dequantize_rows = at_avx_vnni::dequantize_rows;
    t.qmm = avx_vnni::qmm;
    return t;
  }();
  return k;
}

}  // namespace vek::array::cpu
