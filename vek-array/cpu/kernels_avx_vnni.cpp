// The kernels of the AVX2 + FMA + F16C with AVX-VNNI level. Only the functions marked VEK_TARGET use its
// instructions; everything else here (and every header) compiles for the baseline CPU, so no
// shared inline code is built for a level the CPU may lack.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "vek-array/cpu/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"

#define VEK_TARGET __attribute__((target("avx2,fma,f16c,avxvnni")))
#define VEK_W 32
#define VEK_VNNI 1

namespace vek::array::cpu {
namespace at_avx_vnni {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_simd.inc"
#include "vek-array/cpu/qmm_simd.inc"
}  // namespace
}  // namespace at_avx_vnni

const Kernels& avx_vnni_kernels() {
  // The avx2 level's kernels but for the quantized ones, which use the dot-product instruction.
  static const Kernels k = [] {
    Kernels t = avx2_kernels();
    t.isa = Isa::avx_vnni;
    t.qmv = at_avx_vnni::qmv;
    t.dequantize_rows = at_avx_vnni::dequantize_rows;
    t.qmm = at_avx_vnni::qmm;
    return t;
  }();
  return k;
}

}  // namespace vek::array::cpu
