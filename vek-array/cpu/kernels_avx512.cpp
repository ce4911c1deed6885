// The kernels of the AVX-512 F/BW/VL/DQ level. Only the functions marked VEK_TARGET use its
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

#define VEK_F16C 1
#define VEK_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#define VEK_W 64
#define VEK_VNNI 0

namespace vek::array::cpu {
namespace at_avx512 {
namespace {
#include "vek-array/cpu/simd_unpack.inc"
#include "vek-array/cpu/quantized_simd.inc"
#include "vek-array/cpu/qmm_simd.inc"
#include "vek-array/cpu/vmath.inc"
#include "vek-array/cpu/decode_attention.inc"
#include "vek-array/cpu/rows.inc"
}  // namespace
}  // namespace at_avx512

const Kernels& avx512_kernels() {
  static const Kernels k{Isa::avx512, at_avx512::qmv, at_avx512::dequantize_rows, at_avx512::qmm, at_avx512::decode_attention_task,
                         at_avx512::convert, at_avx512::bf16_row_op, at_avx512::norm_row, at_avx512::exp_row,
                         at_avx512::sigmoid_row, at_avx512::softmax_row, at_avx512::rope_row};
  return k;
}

}  // namespace vek::array::cpu
