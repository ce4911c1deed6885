// The kernels of the AVX-512 F/BW/VL/DQ with VNNI level. Only the functions marked VEK_TARGET use its
// instructions; everything else here (and every header) compiles for the baseline CPU, so no
// shared inline code is built for a level the CPU may lack.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // false alarms inside GCC 12's AVX-512 headers
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "vek-array/cpu/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"

#define VEK_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))
#define VEK_W 64
#define VEK_VNNI 1

namespace vek::array::cpu {
namespace at_avx512_vnni {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_simd.inc"
#include "vek-array/cpu/qmm_simd.inc"
}  // namespace
}  // namespace at_avx512_vnni

const Kernels& avx512_vnni_kernels() {
  // The avx512 level's kernels but for the quantized ones, which use the dot-product instruction.
  static const Kernels k = [] {
    Kernels t = avx512_kernels();
    t.isa = Isa::avx512_vnni;
    t.qmv = at_avx512_vnni::qmv;
    t.dequantize_rows = at_avx512_vnni::dequantize_rows;
    t.qmm = at_avx512_vnni::qmm;
    return t;
  }();
  return k;
}

}  // namespace vek::array::cpu
