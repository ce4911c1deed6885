// Convolution operations: argument checks and float32 staging around the kernels.
#include "vek-array/cpu/detail/conv.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// Channels-last convolutions that validate their arguments, convert both operands to row-major
// float32, let a kernel fill a fresh output and cast it to the promoted dtype. conv1d calls no
// kernel itself: it adds a height axis of length 1 and goes through conv2d. The shared argument
// check runs first in each operation and sets `t` only once the ranks match, so `t` may be read
// only when no error came back.
std::optional<Error> check_conv(std::string_view op, const Array& x, const Array& w, int64_t rank, int groups,
                                Dtype& t) {
  if (x.ndim() != rank) return err::rank(op, "the input", rank, x.ndim());
  if (w.ndim() != rank) return err::rank(op, "the weight", rank, w.ndim());
  t = promote_types(x.dtype(), w.dtype());
  if (!is_floating(t)) return err::dtype(op, t);
  const int64_t cin = x.shape().back(), cout = w.shape()[0];
  int64_t grouped = 0;
  // groups <= 0 has to be tested first, since the remainders divide by it. With 8 input channels
  // and 2 groups the weight's last axis must be 4 (4 * 2 = 8); 3 gives 6 and is refused.
  if (groups <= 0 || cin % groups != 0 || cout % groups != 0 || __builtin_mul_overflow(w.shape().back(), groups, &grouped) ||
      grouped != cin) {
    return err::make(op, fmt::format("{} input channels, weight {} and {} groups do not fit together", cin,
                                     shape_text(w.shape()), groups));
  }
  return std::nullopt;
}

// A dilated kernel spans d * (k - 1) + 1 elements. For in 10, k 3, s 2, p 1, d 1: (10 + 2 - 2 - 1)
// / 2 + 1 = 5.
int64_t out_len(int64_t in, int64_t k, int64_t s, int64_t p, int64_t d) {
  return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

}  // namespace

Array conv2d(const Array& x, const Array& w, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups) {
  VEK_ARRAY_PASS_ERRORS(&x, &w);
  Dtype t;
  if (auto e = check_conv("conv2d", x, w, 4, groups, t)) return Array::failed(*e);
  // Must come before out_len, which divides by the stride.
  if (stride.first <= 0 || stride.second <= 0 || dilation.first <= 0 || dilation.second <= 0 || padding.first < 0 ||
      padding.second < 0) {
    return Array::failed(err::make("conv2d", "strides and dilations must be positive and padding not negative"));
  }
  const int64_t N = x.shape()[0], H = x.shape()[1], W = x.shape()[2];
  const int64_t kH = w.shape()[1], kW = w.shape()[2];
  const int64_t oH = out_len(H, kH, stride.first, padding.first, dilation.first);
  const int64_t oW = out_len(W, kW, stride.second, padding.second, dilation.second);
  if (oH <= 0 || oW <= 0) {
    return Array::failed(err::make("conv2d", fmt::format("the input {} is too small for the kernel {}",
                                                         shape_text(x.shape()), shape_text(w.shape()))));
  }
  // The kernel gets bare pointers and sizes but no strides, so a transposed or sliced view has to
  // be laid out row-major first. xf and wf own the memory behind those pointers and must outlive
  // the call.
  Array xf = contiguous(astype(x, Dtype::float32));
  Array wf = contiguous(astype(w, Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&xf, &wf);
  Array out = Array::allocate(Dtype::float32, {N, oH, oW, w.shape()[0]});
  if (!out.ok()) return out;
  cpu::conv2d(cpu::Conv2dArgs{xf.data<float>(), wf.data<float>(), out.mutable_data<float>(), N, H, W,
                              x.shape()[3], w.shape()[0], kH, kW, oH, oW, stride.first, stride.second,
                              padding.first, padding.second, dilation.first, dilation.second, groups});
  return astype(out, t);
}

Array conv1d(const Array& x, const Array& w, int stride, int padding, int dilation, int groups) {
  VEK_ARRAY_PASS_ERRORS(&x, &w);
  Dtype t;
  if (auto e = check_conv("conv1d", x, w, 3, groups, t)) return Array::failed(*e);
  // The added axis has input 1, kernel 1, stride 1 and padding 0, so its output length is 1 and
  // squeeze can remove it. Stride, padding and dilation are range-checked inside conv2d.
  Array y = conv2d(expand_dims(x, 1), expand_dims(w, 1), {1, stride}, {0, padding}, {1, dilation}, groups);
  // Swaps conv2d's leading tag for this operation's name and keeps the error kind. Without a ']'
  // in the message, npos + 1 wraps to 0 and the whole text is kept.
  if (!y.ok()) return Array::failed(Error(std::string("[conv1d]") + y.error().message.substr(y.error().message.find(']') + 1),
                                          y.error().kind));
  return squeeze(y, 1);
}

Array conv_transpose1d(const Array& x, const Array& w, int stride, int padding, int dilation, int output_padding,
                       int groups) {
  VEK_ARRAY_PASS_ERRORS(&x, &w);
  Dtype t;
  if (auto e = check_conv("conv_transpose1d", x, w, 3, groups, t)) return Array::failed(*e);
  if (stride <= 0 || dilation <= 0 || padding < 0 || output_padding < 0) {
    return Array::failed(err::make("conv_transpose1d", "stride and dilation must be positive, paddings not negative"));
  }
  const int64_t N = x.shape()[0], L = x.shape()[1], K = w.shape()[1];
  // L 4, stride 2, padding 1, dilation 1, K 4 and no output padding give 6 - 2 + 3 + 0 + 1 = 8.
  // The cast keeps the doubled padding from overflowing int.
  const int64_t oL = (L - 1) * stride - 2 * static_cast<int64_t>(padding) + dilation * (K - 1) + output_padding + 1;
  if (oL <= 0) return Array::failed(err::make("conv_transpose1d", "the output would be empty"));
  Array xf = contiguous(astype(x, Dtype::float32));
  Array wf = contiguous(astype(w, Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&xf, &wf);
  Array out = Array::allocate(Dtype::float32, {N, oL, w.shape()[0]});
  if (!out.ok()) return out;
  // output_padding is not passed on; it reaches the kernel only through the longer oL.
  cpu::conv_transpose1d(cpu::ConvTranspose1dArgs{xf.data<float>(), wf.data<float>(), out.mutable_data<float>(), N, L,
                                                 x.shape()[2], w.shape()[0], K, oL, stride, padding, dilation,
                                                 groups});
  return astype(out, t);
}

}  // namespace vek::array
