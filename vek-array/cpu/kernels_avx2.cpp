// The table of the AVX2 + FMA + F16C level, with its row, maths and decode-attention kernels;
// its quantized products are in kernels_avx2_qmv.cpp and kernels_avx2_qmm.cpp.
#define VEK_LEVEL_AVX2
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx2 {
namespace {
#include "vek-array/cpu/vmath.inc"
#include "vek-array/cpu/decode_attention.inc"
#include "vek-array/cpu/rows.inc"
}  // namespace
}  // namespace at_avx2

const Kernels& avx2_kernels() {
  static const Kernels k{Isa::avx2, avx2::qmv, avx2::dequantize_rows, avx2::qmm, at_avx2::decode_attention_task,
                         at_avx2::convert, at_avx2::bf16_row_op, at_avx2::norm_row, at_avx2::exp_row,
                         at_avx2::sigmoid_row, at_avx2::softmax_row, at_avx2::rope_row};
  return k;
}

}  // namespace vek::array::cpu
