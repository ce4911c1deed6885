// The portable forms of the kernels written once for every level (their .inc files), compiled
// for the baseline CPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "vek-array/cpu/detail/kernels.hpp"

#define VEK_F16C 0
#pragma clang diagnostic ignored "-Wpsabi"  // the wide vector helpers are inlined, never called across files
#define VEK_TARGET

namespace vek::array::cpu {
namespace at_portable {
namespace {
#include "vek-array/cpu/vmath.inc"
#include "vek-array/cpu/decode_attention.inc"
#include "vek-array/cpu/rows.inc"
}  // namespace
}  // namespace at_portable

const Kernels& portable_kernels() {
  static const Kernels k{Isa::portable, portable::qmv, portable::dequantize_rows, nullptr, at_portable::decode_attention_task,
                         at_portable::convert, at_portable::bf16_row_op, at_portable::norm_row, at_portable::exp_row,
                         at_portable::sigmoid_row, at_portable::softmax_row, at_portable::rope_row};
  return k;
}

}  // namespace vek::array::cpu
