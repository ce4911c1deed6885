// The table of the AVX-512 F/BW/VL/DQ level, with its row, maths and decode-attention
// kernels; its quantized products are in kernels_avx512_qmv.cpp and kernels_avx512_qmm.cpp.
#define VEK_LEVEL_AVX512
#include "vek-array/cpu/level.inc"

namespace vek::array::cpu {
namespace at_avx512 {
namespace {
#include "vek-array/cpu/vmath.inc"
#include "vek-array/cpu/decode_attention.inc"
#include "vek-array/cpu/rows.inc"
}  // namespace
}  // namespace at_avx512

const Kernels& avx512_kernels() {
  static const Kernels k{Isa::avx512, avx512::qmv, avx512::dequantize_rows, avx512::qmm, at_avx512::decode_attention_task,
                         at_avx512::convert, at_avx512::bf16_row_op, at_avx512::norm_row, at_avx512::exp_row,
                         at_avx512::sigmoid_row, at_avx512::softmax_row, at_avx512::rope_row};
  return k;
}

}  // namespace vek::array::cpu
