// The table of the AVX-512 F/BW/VL/DQ with VNNI level, with its few-row quantized product and
// row dequantization; its many-row product is in kernels_avx512_vnni_qmm.cpp.
#define VEK_LEVEL_AVX512_VNNI
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx512_vnni {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_lanes.inc"
#include "vek-array/cpu/quantized_simd.inc"
}  // namespace
}  // namespace at_avx512_vnni

const Kernels& avx512_vnni_kernels() {
  // The avx512 level's kernels but for the quantized ones, which use the dot-product instruction.
  static const Kernels k = [] {
    Kernels t = avx512_kernels();
    t.isa = Isa::avx512_vnni;
    t.qmv = at_avx512_vnni::qmv;
    t.dequantize_rows = at_avx512_vnni::dequantize_rows;
    t.qmm = avx512_vnni::qmm;
    return t;
  }();
  return k;
}

}  // namespace vek::array::cpu
