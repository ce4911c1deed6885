// Matrix products: matmul and addmm on OpenBLAS, batched over broadcast leading axes.
#include "vek-array/cpu/detail/copy.hpp"
#include "vek-array/cpu/detail/gemv.hpp"
#include "vek-array/cpu/detail/iterate.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// out = alpha * a @ b + beta * out (out float32, row-major, already holding c when beta != 0).
// a [..., M, K] and b [..., K, N] are float32 with batch shape broadcast to out's.
void batched_gemm(const Array& a_in, const Array& b_in, Array& out, float alpha, float beta) {
  const Shape& os = out.shape();
  const size_t nd = os.size();
  const int64_t M = os[nd - 2], N = os[nd - 1];
  const int64_t K = a_in.shape().back();
  Shape batch(os.begin(), os.end() - 2);
  auto matref = [&](const Array& x, const Strides& bs) {
    (void)bs;
    int64_t r = x.shape()[x.ndim() - 2], c = x.shape()[x.ndim() - 1];
    return cpu::MatRef{x.data<float>(), r, c, x.strides()[x.ndim() - 2], x.strides()[x.ndim() - 1]};
  };
  Array a = a_in, b = b_in;
  // A view whose strides BLAS cannot express is copied whole. The locals a and b keep such copies
  // alive through the loop, and the matrix views are built again below because the copy has other
  // strides.
  if (!cpu::blas_readable(matref(a, {}))) a = contiguous(a);
  if (!cpu::blas_readable(matref(b, {}))) b = contiguous(b);
  // Batch strides of a and b broadcast over the batch shape.
  auto batch_strides = [&](const Array& x) {
    Strides s(batch.size(), 0);
    size_t xb = static_cast<size_t>(x.ndim()) - 2;
    size_t off = batch.size() - xb;
    // Axes of length 1 and missing leading axes get stride 0, so the same matrix is read again.
    // For x of shape [3, 1, M, K] against a batch [2, 3, 5], off is 1 and the strides are {0, s,
    // 0}, s being x's first stride.
    for (size_t i = 0; i < xb; ++i) s[i + off] = x.shape()[i] == 1 ? 0 : x.strides()[i];
    return s;
  };
  Strides sa = batch_strides(a), sb = batch_strides(b);
  Strides so = row_major_strides(batch);
  // Turns steps between matrices into steps between floats: a batch [2, 3] of 4 x 5 products has
  // strides {3, 1} * 20 = {60, 20}.
  for (auto& v : so) v *= M * N;
  cpu::MatRef ma = matref(a, sa), mb = matref(b, sb);
  float* c = out.mutable_data<float>();
  int64_t nb = shape_size(batch);
  if (nb == 0) return;
  // A plain matrix product has no batch axes, so it is run as a batch of one with stride 0.
  Shape bshape = batch.empty() ? Shape{1} : batch;
  if (batch.empty()) {
    sa = so = sb = Strides{0};
  }
  // The order of the operands fixes the indices used below: 0 is the output, 1 is a and 2 is b.
  cpu::Loop<3> L = cpu::collapse<3>(bshape, {&so, &sa, &sb});
  cpu::for_range<3>(L, 0, L.size, [&](const std::array<int64_t, 3>& o, int64_t n, const std::array<int64_t, 3>& st) {
    for (int64_t i = 0; i < n; ++i) {
      cpu::MatRef x = ma, y = mb;
      x.p = a.data<float>() + o[1] + i * st[1];
      y.p = b.data<float>() + o[2] + i * st[2];
      if (M == 1) {
        cpu::sgemv_row(x, y, c + o[0] + i * st[0], alpha, beta);
      } else {
        cpu::sgemm(x, y, c + o[0] + i * st[0], N, alpha, beta);
      }
    }
  });
  (void)K;
}

// What matmul and addmm need before multiplying. Both shapes hold the same number of elements, so
// a final reshape leads from out_shape to result_shape.
struct Plan {
  Array a, b;  // float32, at least 2-D
  Shape out_shape;      // full product shape
  Shape result_shape;   // after dropping the axes of 1-D operands
  Dtype dtype;
};

std::optional<Error> plan(std::string_view op, const Array& a, const Array& b, Plan& p) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  if (!is_floating(t)) return err::make(op, "only floating-point arrays are supported", ErrorKind::type);
  if (a.ndim() == 0 || b.ndim() == 0) return err::make(op, "scalars cannot be multiplied as matrices");
  p.dtype = t;
  // A 1-D a becomes a single row and a 1-D b a single column; the added axis is left out of
  // result_shape. For a of [3] and b of [4, 3, 5], out_shape is [4, 1, 5] and result_shape is [4,
  // 5].
  p.a = a.ndim() == 1 ? reshape(a, {1, a.shape()[0]}) : a;
  p.b = b.ndim() == 1 ? reshape(b, {b.shape()[0], 1}) : b;
  if (p.a.shape().back() != p.b.shape()[p.b.ndim() - 2]) {
    return err::make(op, fmt::format("the last axis of {} does not match the second-to-last of {}",
                                     shape_text(a.shape()), shape_text(b.shape())));
  }
  Shape ba(p.a.shape().begin(), p.a.shape().end() - 2), bb(p.b.shape().begin(), p.b.shape().end() - 2);
  auto batch = detail::broadcast_shapes(ba, bb);
  if (!batch) return err::broadcast(op, a.shape(), b.shape());
  p.out_shape = *batch;
  p.out_shape.push_back(p.a.shape()[p.a.ndim() - 2]);
  p.out_shape.push_back(p.b.shape().back());
  p.result_shape = *batch;
  if (a.ndim() != 1) p.result_shape.push_back(p.a.shape()[p.a.ndim() - 2]);
  if (b.ndim() != 1) p.result_shape.push_back(p.b.shape().back());
  p.a = astype(p.a, Dtype::float32);
  p.b = astype(p.b, Dtype::float32);
  if (!p.a.ok()) return p.a.error();
  if (!p.b.ok()) return p.b.error();
  return std::nullopt;
}

}  // namespace

Array matmul(const Array& a, const Array& b) {
  VEK_ARRAY_PASS_ERRORS(&a, &b);
  Plan p;
  if (auto e = plan("matmul", a, b, p)) return Array::failed(*e);
  Array out = Array::allocate(Dtype::float32, p.out_shape);
  if (!out.ok()) return out;
  batched_gemm(p.a, p.b, out, 1.0f, 0.0f);
  return reshape(astype(out, p.dtype), p.result_shape);
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  VEK_ARRAY_PASS_ERRORS(&c, &a, &b);
  Plan p;
  if (auto e = plan("addmm", a, b, p)) return Array::failed(*e);
  Dtype t = promote_types(p.dtype, c.dtype());
  if (!is_floating(t)) return Array::failed(err::make("addmm", "only floating-point arrays are supported", ErrorKind::type));
  // c broadcast to the product's shape, as the starting value of the output.
  Array cb = reshape(broadcast_to(c, p.result_shape), p.out_shape);
  if (!cb.ok()) {
    return Array::failed(err::make("addmm", fmt::format("c of shape {} does not broadcast to the product's shape {}",
                                                        shape_text(c.shape()), shape_text(p.result_shape))));
  }
  Array out = Array::allocate(Dtype::float32, p.out_shape);
  if (!out.ok()) return out;
  Array c32 = astype(cb, Dtype::float32);
  if (!c32.ok()) return c32;
  // The product is accumulated onto out, so c must be in place before batched_gemm runs. Copying
  // also leaves c's own buffer unchanged and gives every element of a broadcast c its own storage.
  cpu::copy_strided(c32, out.mutable_raw(), out.strides());
  batched_gemm(p.a, p.b, out, alpha, beta);
  return reshape(astype(out, t), p.result_shape);
}

}  // namespace vek::array
