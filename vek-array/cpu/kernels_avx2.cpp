// The kernels of the AVX2 + FMA + F16C level. Only the functions marked VEK_TARGET use its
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

#define VEK_F16C 1
#pragma clang diagnostic ignored "-Wpsabi"  // the wide vector helpers are inlined, never called across files
#define VEK_TARGET __attribute__((target("avx2,fma,f16c")))
#define VEK_W 32
#define VEK_VNNI 0

namespace vek::array::cpu {
namespace at_avx2 {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_simd.inc"
#include "vek-array/cpu/qmm_simd.inc"
#include "vek-array/cpu/vmath.inc"
#include "vek-array/cpu/decode_attention.inc"
#include "vek-array/cpu/rows.inc"
}  // namespace
}  // namespace at_avx2

const Kernels& avx2_kernels() {
  static const Kernels k{Isa::avx2, at_avx2::qmv, at_avx2::dequantize_rows, at_avx2::qmm, at_avx2::decode_attention_task,
                         at_avx2::convert, at_avx2::bf16_row_op, at_avx2::norm_row, at_avx2::exp_row,
                         at_avx2::sigmoid_row, at_avx2::softmax_row, at_avx2::rope_row};
  return k;
}

}  // namespace vek::array::cpu
