// The real FFT operation.
#include "vek-array/cpu/detail/fft.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {

Array rfft(const Array& a, int64_t n, int64_t axis) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (is_complex(a.dtype())) return Array::failed(err::make("rfft", "the input must be real", ErrorKind::type));
  auto ax = detail::norm_axis(axis, a.ndim());
  if (!ax) return Array::failed(err::axis("rfft", axis, a.ndim()));
  const int64_t len = a.shape()[*ax];
  // Zero asks for the axis's own length. If that is empty too, n stays 0 and is refused below.
  if (n == 0) n = len;
  if (n <= 0) return Array::failed(err::make("rfft", fmt::format("invalid length {}", n)));
  Array x = contiguous(astype(swapaxes(a, *ax, -1), Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&x);
  Shape out_shape = x.shape();
  // A real signal's spectrum is symmetric, so n / 2 + 1 bins suffice: 5 for n = 8, 4 for n = 7.
  out_shape.back() = n / 2 + 1;
  Array out = Array::allocate(Dtype::complex64, out_shape);
  if (!out.ok()) return out;
  // An empty axis would mean dividing by zero, so the rows are counted from the output.
  const int64_t rows = len == 0 ? shape_size(out_shape) / out_shape.back() : x.size() / len;
  cpu::rfft_rows(x.data<float>(), rows, len, n, out.mutable_data<complex64_t>());
  return contiguous(swapaxes(out, *ax, -1));
}

}  // namespace vek::array
