// Convolution kernels, channels last: patches gathered in bounded blocks and multiplied on
// OpenBLAS; depthwise convolutions run directly.
#pragma once

#include <cstdint>

namespace vek::array::cpu {

// 2-D convolution (1-D is the case H = kH = 1). x [N, H, W, Cin], w [Cout, kH, kW, Cin/groups],
// out [N, oH, oW, Cout], all float32 row-major.
struct Conv2dArgs {
  const float* x;
  const float* w;
  float* out;
  int64_t N, H, W, Cin, Cout, kH, kW, oH, oW;
  int64_t sh, sw, ph, pw, dh, dw, groups;
};
void conv2d(const Conv2dArgs& a);

// Transposed 1-D convolution. x [N, L, Cin], w [Cout, K, Cin/groups], out [N, oL, Cout].
struct ConvTranspose1dArgs {
  const float* x;
  const float* w;
  float* out;
  int64_t N, L, Cin, Cout, K, oL;
  int64_t stride, padding, dilation, groups;
};
void conv_transpose1d(const ConvTranspose1dArgs& a);

}  // namespace vek::array::cpu
