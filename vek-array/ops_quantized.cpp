// Affine group quantization: quantize, dequantize and the product on packed codes.
#include <algorithm>
#include <cmath>

#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// Every group size is a multiple of 32, so a group fills whole 32-bit words at any accepted width:
// 32 elements of 3 bits take 96 bits, or 3 words.
bool valid_params(int group_size, int bits) {
  return (bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8) &&
         (group_size == 32 || group_size == 64 || group_size == 128);
}

// The packed matrix view of w, scales and biases (2-D, last axes contiguous); copies what
// is not laid out so. `k` is the element count of a row.
std::optional<Error> qmatrix(std::string_view op, Array& w, Array& scales, Array& biases, int64_t k, int group_size,
                             int bits, cpu::QMatrix& out) {
  if (w.dtype() != Dtype::uint32) {
    return err::make(op, fmt::format("the packed weight must be uint32, got {}", dtype_name(w.dtype())), ErrorKind::type);
  }
  if (!is_floating(scales.dtype()) || !is_floating(biases.dtype())) {
    return err::make(op, "scales and biases must be floating-point", ErrorKind::type);
  }
  if (scales.shape() != biases.shape()) return err::mismatch(op, "the shapes of scales and biases", scales.shape(), biases.shape());
  // The matrix view records one dtype for scales and biases together, so differing types are first
  // promoted to a common one.
  if (scales.dtype() != biases.dtype()) {
    Dtype t = promote_types(scales.dtype(), biases.dtype());
    scales = astype(scales, t);
    biases = astype(biases, t);
  }
  const int64_t rows = w.shape()[0];
  // For k = 128 at 4 bits in groups of 64, a row has 16 words and 2 scales.
  const Shape want_w{rows, k * bits / 32}, want_s{rows, k / group_size};
  if (w.shape() != want_w || scales.shape() != want_s) {
    return err::make(op, fmt::format("weight {} and scales {} do not fit {} rows of {} elements in groups of {} at {} bits",
                                     shape_text(w.shape()), shape_text(scales.shape()), rows, k, group_size, bits));
  }
  // Entries within a row must be adjacent, but rows may lie any distance apart, so a slice that
  // picks out rows is used without a copy. The stride of an axis of length 1 does not matter.
  auto rows_ok = [](const Array& a) { return a.strides()[1] == 1 || a.shape()[1] == 1; };
  if (!rows_ok(w)) w = contiguous(w);
  // The view has a single row stride for both arrays. If theirs differ, both are made contiguous,
  // which gives equal strides because their shapes are equal.
  if (!rows_ok(scales) || scales.strides() != biases.strides()) {
    scales = contiguous(scales);
    biases = contiguous(biases);
  }
  std::optional<cpu::QMatrix> view = detail::packed_matrix(w, scales, biases, group_size, bits);
  // A copy made above may have failed; its error is then reported in preference to the general
  // message.
  if (!view) return w.ok() && scales.ok() && biases.ok() ? err::make(op, "the packed matrix could not be laid out")
                                                          : *detail::first_error({&w, &scales, &biases});
  // The view points into w, scales and biases, which may by now be the copies made here. They are
  // the caller's variables, and the caller must keep them for as long as it uses the view.
  out = *view;
  return std::nullopt;
}

}  // namespace

namespace detail {

// Builds a view without copying or converting, and returns nothing when the arrays cannot be read
// as they lie. qmatrix calls it after repairing the layout.
std::optional<cpu::QMatrix> packed_matrix(const Array& w, const Array& scales, const Array& biases, int group_size, int bits) {
  if (!w.ok() || !scales.ok() || !biases.ok() || !valid_params(group_size, bits)) return std::nullopt;
  if (w.dtype() != Dtype::uint32 || !is_floating(scales.dtype()) || scales.dtype() != biases.dtype()) return std::nullopt;
  if (w.ndim() != 2 || scales.ndim() != 2 || scales.shape() != biases.shape()) return std::nullopt;
  // The row length is recovered from the word count and may round down, which the next check
  // catches: 16 words at 3 bits give k = 170, but 170 * 3 / 32 is 15, not 16.
  const int64_t rows = w.shape()[0], k = w.shape()[1] * 32 / bits;
  if (scales.shape() != Shape{rows, k / group_size} || w.shape()[1] != k * bits / 32) return std::nullopt;
  auto rows_ok = [](const Array& a) { return a.strides()[1] == 1 || a.shape()[1] == 1; };
  if (!rows_ok(w) || !rows_ok(scales) || scales.strides() != biases.strides()) return std::nullopt;
  // With a single row the row stride has no meaning and is set to 0.
  return cpu::QMatrix{w.data<uint32_t>(),      rows > 1 ? w.strides()[0] : 0, scales.raw(), biases.raw(),
                      rows > 1 ? scales.strides()[0] : 0, scales.dtype(), rows, k, group_size, bits};
}

}  // namespace detail

Quantized quantize(const Array& w, int group_size, int bits) {
  auto fail = [](Error e) { return Quantized{Array::failed(e), Array::failed(e), Array::failed(e)}; };
  if (!w.ok()) return fail(w.error());
  if (!valid_params(group_size, bits)) return fail(err::quant_params("quantize", group_size, bits));
  if (!is_floating(w.dtype())) return fail(err::dtype("quantize", w.dtype()));
  if (w.ndim() < 1 || w.shape().back() % group_size != 0 || (w.shape().back() * bits) % 32 != 0) {
    return fail(err::make("quantize", fmt::format("the last axis of {} must be a multiple of the group size {}",
                                                  shape_text(w.shape()), group_size)));
  }
  const int64_t k = w.shape().back();
  const int64_t rows = k ? w.size() / k : 0;
  auto vals = astype(contiguous(w), Dtype::float32);
  if (!vals.ok()) return fail(vals.error());
  Shape ws = w.shape(), ss = w.shape();
  ws.back() = k * bits / 32;
  ss.back() = k / group_size;
  // Must start at zero, because the codes are merged into the words with OR.
  Array wq = zeros(ws, Dtype::uint32);
  Array sc = Array::allocate(Dtype::float32, ss);
  Array bi = Array::allocate(Dtype::float32, ss);
  if (!wq.ok() || !sc.ok() || !bi.ok()) return fail(err::alloc(w.nbytes()));
  const float* src = vals.data<float>();
  uint32_t* dst = wq.mutable_data<uint32_t>();
  float* sp = sc.mutable_data<float>();
  float* bp = bi.mutable_data<float>();
  // The highest code, for example 15 at 4 bits.
  const float n_bins = static_cast<float>((1 << bits) - 1);
  const int64_t groups = k / group_size, words = k * bits / 32;
  // Threads may use OR without locking: k * bits is a multiple of 32, so each row begins on a
  // fresh word and no word is shared between rows.
  cpu::parallel_for(rows, 64, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      for (int64_t g = 0; g < groups; ++g) {
        const float* x = src + r * k + g * group_size;
        float lo = x[0], hi = x[0];
        for (int i = 1; i < group_size; ++i) {
          lo = std::min(lo, x[i]);
          hi = std::max(hi, x[i]);
        }
        // The edge of larger magnitude is represented exactly; zero too when it falls on a code.
        const bool neg = std::fabs(lo) > std::fabs(hi);
        // The floor keeps a group of equal values from giving scale 0 and a division by zero.
        float scale = std::max((hi - lo) / n_bins, 1e-7f);
        // The sign makes codes count from the larger edge towards the other end. At 4 bits with lo
        // = -1 and hi = 2, the scale is -0.2 and the bias 2, so 2 becomes code 0, 0 becomes code
        // 10 and -1 becomes code 15.
        scale = neg ? scale : -scale;
        const float edge = neg ? lo : hi;
        const float q0 = std::rint(edge / scale);
        // Adjusts the scale so that the edge is a whole number of steps from zero. With lo = -1
        // and hi = 2.1, the scale starts near -0.2067, q0 is -10 and the scale becomes -0.21,
        // which puts zero exactly on code 10.
        if (q0 != 0.0f) scale = edge / q0;
        // q0 is 0 when the whole group is tiny beside the scale floor, as with all zeros. A bias
        // of 0 then makes code 0 decode to exactly zero.
        const float bias = q0 == 0.0f ? 0.0f : edge;
        sp[r * groups + g] = scale;
        bp[r * groups + g] = bias;
        for (int i = 0; i < group_size; ++i) {
          // The adjusted scale can push the far end past the last code. Without the clamp such a
          // code would need more than its bits and spill into its neighbour's.
          const float q = std::clamp(std::rint((x[i] - bias) / scale), 0.0f, n_bins);
          const uint64_t code = static_cast<uint64_t>(q);
          const int64_t bit = (g * group_size + i) * bits;
          const int64_t wi = bit / 32;
          const int off = static_cast<int>(bit % 32);
          dst[r * words + wi] |= static_cast<uint32_t>(code << off);
          // A code can straddle two words, its low bits going into the first. At 3 bits, element
          // 10 starts at bit 30: two bits go into word 0 and the third, code >> 2, into word 1.
          if (off + bits > 32) dst[r * words + wi + 1] |= static_cast<uint32_t>(code >> (32 - off));
        }
      }
    }
  });
  // The codes were chosen with the float32 scales and biases; rounding these to w's type comes
  // afterwards.
  return Quantized{wq, astype(sc, w.dtype()), astype(bi, w.dtype())};
}

Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size, int bits) {
  VEK_ARRAY_PASS_ERRORS(&w, &scales, &biases);
  if (!valid_params(group_size, bits)) return Array::failed(err::quant_params("dequantize", group_size, bits));
  if (w.ndim() < 1 || scales.ndim() != w.ndim()) {
    return Array::failed(err::mismatch("dequantize", "the ranks of weight and scales", w.shape(), scales.shape()));
  }
  const int64_t k = w.shape().back() * 32 / bits;
  if ((w.shape().back() * 32) % bits != 0) return Array::failed(err::quant_params("dequantize", group_size, bits));
  Shape lead(w.shape().begin(), w.shape().end() - 1);
  // Leading axes are folded into one because the packed view is 2-D; lead restores them at the
  // end.
  Array w2 = reshape(w, {-1, w.shape().back()});
  Array s2 = reshape(scales, {-1, scales.shape().back()});
  Array b2 = reshape(biases, {-1, biases.shape().back()});
  if (w.size() == 0) {
    Shape out = lead;
    out.push_back(k);
    return zeros(out, promote_types(scales.dtype(), biases.dtype()));
  }
  cpu::QMatrix Q;
  if (auto e = qmatrix("dequantize", w2, s2, b2, k, group_size, bits, Q)) return Array::failed(*e);
  Array out = Array::allocate(Dtype::float32, {Q.rows, k});
  if (!out.ok()) return out;
  float* o = out.mutable_data<float>();
  // Each chunk writes from its own first row at o + r0 * k, so the threads' outputs do not
  // overlap.
  cpu::parallel_for(Q.rows, 16, [&](int64_t r0, int64_t r1) { cpu::dequantize_rows(Q, r0, r1 - r0, o + r0 * k); });
  Shape out_shape = lead;
  out_shape.push_back(k);
  // qmatrix may have replaced s2 by a promoted copy, so its dtype is the common one of scales and
  // biases, as in the empty case above.
  return reshape(astype(out, s2.dtype()), out_shape);
}

namespace {

// The checks every product makes of x and the quantization parameters.
std::optional<Error> check_product_input(std::string_view op, const Array& x, int group_size, int bits) {
  if (!valid_params(group_size, bits)) return err::quant_params(op, group_size, bits);
  if (!is_floating(x.dtype())) return err::dtype(op, x.dtype());
  if (x.ndim() < 1) return err::make(op, "the input must have at least one dimension");
  return std::nullopt;
}

// The shape of x @ W^T for a W of n rows.
Shape product_shape(const Array& x, int64_t n) {
  Shape s(x.shape().begin(), x.shape().end() - 1);
  s.push_back(n);
  return s;
}

// The few matrices of one product call, without a heap allocation each.
template <class T>
using Few = boost::container::small_vector<T, 4>;

// The dtype of x's product with w: x's, its scales' and its biases' promoted.
Dtype result_dtype(const Array& x, const Quantized& w) {
  return promote_types(promote_types(x.dtype(), w.scales.dtype()), w.biases.dtype());
}

}  // namespace

// Multiplies one x by several packed matrices, converting x once. A bad matrix fails its own slot
// and the others still run, while a fault in x or the parameters fails every slot. The result has
// one entry per matrix in the order given.
std::vector<Array> quantized_matmuls(const Array& x, std::span<const Quantized> ws, int group_size, int bits,
                                     QuantizedInput input) {
  constexpr std::string_view op = "quantized_matmul";
  auto all_failed = [&](const Error& e) { return std::vector<Array>(ws.size(), Array::failed(e)); };
  if (!x.ok()) return all_failed(x.error());
  if (auto e = check_product_input(op, x, group_size, bits)) return all_failed(*e);
  const int64_t K = x.shape().back();
  if (K % group_size != 0 || (K * bits) % 32 != 0) {
    return all_failed(err::make(op, fmt::format("the input's last axis {} is not a multiple of the group size {}", K, group_size)));
  }
  std::vector<Array> out(ws.size());
  Few<std::optional<Array>> cast(ws.size());  // the results in a half type, where wanted so
  // Copies of the handles, because qmatrix may replace their arrays with laid-out ones. The
  // entries of Q point into them, so they must last until the kernel calls are over.
  Few<Quantized> views(ws.begin(), ws.end());
  Few<cpu::QMatrix> Q(ws.size());
  Few<size_t> todo;  // the products still to run, each with its own result buffer
  for (size_t i = 0; i < ws.size(); ++i) {
    Quantized& v = views[i];
    if (const Error* e = detail::first_error({&v.weight, &v.scales, &v.biases})) {
      out[i] = Array::failed(*e);
    } else if (v.weight.ndim() != 2 || v.scales.ndim() != 2) {
      out[i] = Array::failed(err::make(op, "the packed weight and scales must be 2-D"));
    } else if (auto e = qmatrix(op, v.weight, v.scales, v.biases, K, group_size, bits, Q[i])) {
      out[i] = Array::failed(*e);
    } else {
      out[i] = Array::allocate(Dtype::float32, product_shape(x, Q[i].rows));
      // A half-precision result is cast by the kernel threads as they go.
      if (const Dtype t = result_dtype(x, v); t == Dtype::bfloat16 || t == Dtype::float16) {
        cast[i] = Array::allocate(t, out[i].shape());
        if (!cast[i]->ok()) out[i] = *cast[i];
      }
      if (out[i].ok()) todo.push_back(i);
    }
  }
  Array xf = contiguous(astype(x, Dtype::float32));
  if (!xf.ok()) return all_failed(xf.error());
  // With a last axis of 1 the product shape counts the rows of x: [2, 5, K] gives M = 10.
  const int64_t M = shape_size(product_shape(x, 1));
  // One job per scale dtype, in the order of first appearance.
  while (!todo.empty()) {
    const Dtype sd = Q[todo[0]].sdtype;
    Few<cpu::QMatrix> group;
    Few<cpu::QOut> dst;
    Few<size_t> rest;
    // Products whose scales have another dtype wait for a later round. With float16, bfloat16,
    // float16 the first job runs products 0 and 2 and the second runs 1. The first entry matches
    // itself, so the list shrinks each round, and writing through index i keeps the results in
    // order.
    for (size_t i : todo) {
      if (Q[i].sdtype != sd) {
        rest.push_back(i);
        continue;
      }
      group.push_back(Q[i]);
      cpu::QOut o{out[i].mutable_data<float>()};
      if (cast[i]) o = {o.values, cast[i]->mutable_raw(), cast[i]->dtype()};
      dst.push_back(o);
    }
    cpu::qmm_t(xf.data<float>(), M, group, dst, input == QuantizedInput::int8);
    todo = std::move(rest);
  }
  for (size_t i = 0; i < ws.size(); ++i) {
    if (!out[i].ok()) continue;
    // Where the kernel already wrote the half-type result, that array is taken and the float32 one
    // dropped; the remaining results are cast here.
    out[i] = cast[i] ? std::move(*cast[i]) : astype(out[i], result_dtype(x, views[i]));
  }
  return out;
}

Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                       int group_size, int bits, QuantizedInput input) {
  VEK_ARRAY_PASS_ERRORS(&x, &w, &scales, &biases);
  // The transposed product is a batch of one, and taking element 0 is valid because the list has
  // as many entries as matrices, even on failure. The code after this branch computes x @ W, where
  // K must equal the number of packed rows.
  if (transpose) {
    const Quantized one{w, scales, biases};
    return quantized_matmuls(x, std::span<const Quantized>(&one, 1), group_size, bits, input)[0];
  }
  constexpr std::string_view op = "quantized_matmul";
  if (auto e = check_product_input(op, x, group_size, bits)) return Array::failed(*e);
  if (w.ndim() != 2 || scales.ndim() != 2) return Array::failed(err::make(op, "the packed weight and scales must be 2-D"));
  const int64_t K = x.shape().back();
  if (w.shape()[0] != K) {
    return Array::failed(err::make(op, fmt::format("the input's last axis {} does not match the weight's {} rows", K, w.shape()[0])));
  }
  Array wv = w, sv = scales, bv = biases;
  cpu::QMatrix Q;
  // The output width comes from the packed words: 24 words at 3 bits are 256 columns. A word count
  // that does not divide evenly is turned down by the shape check in qmatrix.
  const int64_t N = w.shape()[1] * 32 / bits;
  if (auto e = qmatrix(op, wv, sv, bv, N, group_size, bits, Q)) return Array::failed(*e);
  Dtype t = promote_types(promote_types(x.dtype(), sv.dtype()), bv.dtype());
  Array xf = contiguous(astype(x, Dtype::float32));
  if (!xf.ok()) return xf;
  const int64_t M = shape_size(product_shape(x, 1));
  Array out = Array::allocate(Dtype::float32, product_shape(x, N));
  if (!out.ok()) return out;
  cpu::qmm_n(xf.data<float>(), M, Q, out.mutable_data<float>());
  return astype(out, t);
}

}  // namespace vek::array
