// Element-wise arithmetic, comparisons and maths with broadcasting and promotion.
#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

#include "vek-array/cpu/detail/elementwise.hpp"
#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// Element-wise operations that bring their operands to one dtype, allocate the output and run a
// typed loop chosen by a runtime dispatch. Two-operand arithmetic and comparisons broadcast in
// `binary`, where the rule decides the types: `same` computes in the promoted dtype,
// `at_least_float` lifts integers to float first, and `compare` computes in the promoted dtype but
// stores bool. Unary maths either applies a scalar function per element or hands whole blocks to
// the CPU level's row kernels. add and multiply first try a bfloat16 row path and fall back to the
// general loop when it declines.
enum class Rule { same, at_least_float, compare };

template <class T>
inline constexpr bool is_cplx = std::is_same_v<T, complex64_t>;

// a op b for two bfloat16 arrays of one shape, both row-contiguous, on the level's row kernel;
// nothing when the operands are anything else (failed ones included, left to `binary`).
std::optional<Array> on_bf16_rows(cpu::RowOp op, const Array& a, const Array& b) {
  // ok() is tested before anything else is read from the operands. Equal shapes and contiguity are
  // required because the kernel walks all three buffers with one flat index, which leaves no room
  // for broadcasting or strides.
  if (!a.ok() || !b.ok() || a.dtype() != Dtype::bfloat16 || b.dtype() != Dtype::bfloat16 || a.shape() != b.shape() ||
      !a.is_row_contiguous() || !b.is_row_contiguous()) {
    return std::nullopt;
  }
  // A failed allocation is returned as a filled optional, so the caller passes that error on
  // instead of trying again through `binary`.
  Array out = Array::allocate(Dtype::bfloat16, a.shape());
  if (!out.ok()) return out;
  const auto* pa = static_cast<const uint16_t*>(a.raw());
  const auto* pb = static_cast<const uint16_t*>(b.raw());
  auto* po = static_cast<uint16_t*>(out.mutable_raw());
  const cpu::Kernels& k = cpu::kernels();
  cpu::split_elements(out.size(), [&](int64_t i0, int64_t i1) { k.bf16_row_op(op, pa + i0, pb + i0, po + i0, i1 - i0); });
  return out;
}

// The rule is a template argument, so a comparison makes only its bool loops and an
// arithmetic operation only its same-type ones.
template <Rule rule, class F>
Array binary(std::string_view name, const Array& a, const Array& b, bool allow_complex, F op) {
  VEK_ARRAY_PASS_ERRORS(&a, &b);
  auto shape = detail::broadcast_shapes(a.shape(), b.shape());
  if (!shape) return Array::failed(err::broadcast(name, a.shape(), b.shape()));
  Dtype t = promote_types(a.dtype(), b.dtype());
  if constexpr (rule == Rule::at_least_float) t = at_least_float(t);
  // This refusal happens at run time, while dispatch still compiles the loop for complex64. That
  // is why operations which refuse complex carry a branch for it in their lambdas.
  if (is_complex(t) && !allow_complex) return Array::failed(err::dtype(name, t));
  Array ac = astype(a, t);
  Array bc = astype(b, t);
  if (!ac.ok()) return ac;
  if (!bc.ok()) return bc;
  Array out = Array::allocate(rule == Rule::compare ? Dtype::bool_ : t, *shape);
  if (!out.ok()) return out;
  // Strides come from the converted arrays, not from a and b, because a conversion can change the
  // layout. Shapes [3, 1] and [1, 4] are both walked as [3, 4].
  Strides sa = detail::broadcast_strides(ac, *shape);
  Strides sb = detail::broadcast_strides(bc, *shape);
  cpu::dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (rule == Rule::compare) {
      cpu::map_binary<T, T, bool>(ac, sa, bc, sb, out, op);
    } else {
      cpu::map_binary<T, T, T>(ac, sa, bc, sb, out, op);
    }
  });
  return out;
}

// Unary maths in float types: integer inputs become float32 first; complex is refused.
template <class F>
Array float_unary(std::string_view name, const Array& a, F op) {
  VEK_ARRAY_PASS_ERRORS(&a);
  Dtype t = at_least_float(a.dtype());
  if (is_complex(t)) return Array::failed(err::dtype(name, t));
  Array x = astype(a, t);
  if (!x.ok()) return x;
  Array out = Array::allocate(t, a.shape());
  if (!out.ok()) return out;
  cpu::dispatch_float(t, [&](auto tag) {
    using T = decltype(tag);
    // The lambda's float parameter makes the half types compute in float32 too; only the stored
    // result has type T.
    cpu::map_unary<T, T>(x, out, [&](float v) { return op(v); });
  });
  return out;
}

using RowKernel = void (*)(const float* x, int64_t n, float* out);

// exp and sigmoid through the level's row kernel: float32 directly, the half types through a
// float32 chunk; with `times_input` each result is multiplied by its input (silu from sigmoid).
// A strided input is made contiguous first, so every layout rounds alike.
Array row_unary(std::string_view name, const Array& a, RowKernel cpu::Kernels::* field, bool times_input = false) {
  VEK_ARRAY_PASS_ERRORS(&a);
  Dtype t = at_least_float(a.dtype());
  if (is_complex(t)) return Array::failed(err::dtype(name, t));
  // The chunks below index src by flat position, which is valid only for a row-major array.
  Array x = contiguous(astype(a, t));
  if (!x.ok()) return x;
  Array out = Array::allocate(t, a.shape());
  if (!out.ok()) return out;
  const cpu::Kernels& k = cpu::kernels();
  const RowKernel row = k.*field;
  const int64_t n = x.size();
  cpu::dispatch_float(t, [&](auto tag) {
    using T = decltype(tag);
    const T* src = x.data<T>();
    T* dst = out.mutable_data<T>();
    auto chunk = [&](int64_t b, int64_t e) {
      if constexpr (std::is_same_v<T, float>) {
        row(src + b, e - b, dst + b);
        // out is a separate buffer, so src still holds the inputs after the row kernel has written
        // dst.
        if (times_input) {
          for (int64_t i = b; i < e; ++i) dst[i] *= src[i];
        }
      } else {
        // Half types go through a stack buffer piece by piece: a range of 2500 elements is handled
        // as 1024, 1024 and 452.
        constexpr int64_t kChunk = 1024;
        float buf[kChunk];
        for (int64_t i = b; i < e; i += kChunk) {
          const int64_t m = std::min(kChunk, e - i);
          // A false return means the level did not do this conversion, and the scalar loop does it
          // instead. The conversion back to T further down follows the same pattern.
          if (!k.convert(src + i, dtype_of<T>, buf, Dtype::float32, m)) {
            for (int64_t j = 0; j < m; ++j) buf[j] = cpu::load(src[i + j]);
          }
          // The product needs the input after the kernel has run, hence the second buffer.
          // Otherwise the kernel runs in place, so a row kernel must accept out equal to x.
          if (times_input) {
            float y[kChunk];
            row(buf, m, y);
            for (int64_t j = 0; j < m; ++j) buf[j] *= y[j];
          } else {
            row(buf, m, buf);
          }
          if (!k.convert(buf, Dtype::float32, dst + i, dtype_of<T>, m)) {
            for (int64_t j = 0; j < m; ++j) dst[i + j] = cpu::convert<T>(buf[j]);
          }
        }
      }
    };
    // Small arrays stay on the calling thread. Parallel chunks write disjoint ranges of dst, and
    // each has its own stack buffers.
    if (n >= 4 * cpu::kElementwiseGrain) {
      cpu::parallel_for(n, cpu::kElementwiseGrain, chunk);
    } else {
      chunk(0, n);
    }
  });
  return out;
}

// Square-and-multiply over the bits of e. For 3 to the 5th (binary 101), result becomes 3, base
// goes 9 then 81, and the last bit gives 3 * 81 = 243. An exponent of 0 gives 1 for any base, 0
// included.
template <class T>
T int_pow(T base, T e) {
  if constexpr (std::is_signed_v<T>) {
    // Negative exponents must leave here: shifting a negative e right settles at -1, so the loop
    // below would not end. The result is the reciprocal cut to an integer: 2 to the -1 gives 0,
    // and -1 to the -3 gives -1.
    if (e < 0) {
      if (base == 1) return 1;
      if (base == -1) return (e % 2 == 0) ? 1 : -1;
      return 0;
    }
  }
  T result = 1;
  while (e) {
    if (e & 1) result = static_cast<T>(result * base);
    e = static_cast<T>(e >> 1);
    base = static_cast<T>(base * base);
  }
  return result;
}

}  // namespace

Array add(const Array& a, const Array& b) {
  // A filled optional is final, even when it carries an allocation error.
  if (auto rows = on_bf16_rows(cpu::RowOp::add, a, b)) return std::move(*rows);
  return binary<Rule::same>("add", a, b, true, [](auto x, auto y) { return x + y; });
}
Array subtract(const Array& a, const Array& b) {
  return binary<Rule::same>("subtract", a, b, true, [](auto x, auto y) {
    // On bools the difference is exclusive or: true - true is false, false - true is true.
    if constexpr (std::is_same_v<decltype(x), bool>) {
      return x != y;
    } else {
      return x - y;
    }
  });
}
Array multiply(const Array& a, const Array& b) {
  if (auto rows = on_bf16_rows(cpu::RowOp::multiply, a, b)) return std::move(*rows);
  return binary<Rule::same>("multiply", a, b, true, [](auto x, auto y) {
    if constexpr (std::is_same_v<decltype(x), bool>) {
      return x && y;
    } else {
      return x * y;
    }
  });
}
Array divide(const Array& a, const Array& b) {
  // Operands are already floating here, so integers 7 and 2 give 3.5, and an integer zero divisor
  // gives an infinity or NaN instead of an integer division trap.
  return binary<Rule::at_least_float>("divide", a, b, true, [](auto x, auto y) { return x / y; });
}
Array maximum(const Array& a, const Array& b) {
  return binary<Rule::same>("maximum", a, b, false, [](auto x, auto y) {
    using T = decltype(x);
    // Present only so the lambda compiles for complex64, which has no ordering; `binary` has
    // refused complex before any element is read.
    if constexpr (is_cplx<T>) {
      return x;
    } else {
      if constexpr (std::is_floating_point_v<T>) {
        // Comparisons with NaN are false, so without this test a NaN in x would be dropped and y
        // returned. When both are NaN, x is returned.
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? x : y;
      }
      // A tie returns y, so between 0.0 and -0.0 the second operand decides the sign.
      return x > y ? x : y;
    }
  });
}
Array minimum(const Array& a, const Array& b) {
  return binary<Rule::same>("minimum", a, b, false, [](auto x, auto y) {
    using T = decltype(x);
    if constexpr (is_cplx<T>) {
      return x;
    } else {
      if constexpr (std::is_floating_point_v<T>) {
        // Needed for the same reason as in maximum: `x < y` is false for a NaN x and would pick y.
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? x : y;
      }
      return x < y ? x : y;
    }
  });
}
Array power(const Array& a, const Array& b) {
  return binary<Rule::same>("power", a, b, true, [](auto x, auto y) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) {
      // The truth table of integer powers: only false to the power true is false, and false to the
      // power false is true.
      return x || !y;
    } else if constexpr (std::is_integral_v<T>) {
      // Integer operands keep their integer dtype, so a negative exponent gives 0 unless the base
      // is 1 or -1.
      return int_pow<T>(x, y);
    } else {
      return std::pow(x, y);
    }
  });
}

// `expr` is written in terms of the lambda's x and y, and #fn becomes the name in error messages.
// `cplx` does two jobs: it tells `binary` whether to accept complex operands, and when false it
// discards `expr` at compile time for complex, where an ordering would not compile.
#define VEK_COMPARE(fn, expr, cplx)                                            \
  Array fn(const Array& a, const Array& b) {                                   \
    return binary<Rule::compare>(#fn, a, b, cplx, [](auto x, auto y) -> bool { \
      if constexpr (is_cplx<decltype(x)> && !(cplx)) {                         \
        return false;                                                          \
      } else {                                                                 \
        return expr;                                                           \
      }                                                                        \
    });                                                                        \
  }
// Operands are compared after promotion to their common dtype. A NaN is unequal to everything,
// itself included.
VEK_COMPARE(equal, x == y, true)
VEK_COMPARE(not_equal, x != y, true)
VEK_COMPARE(less, x < y, false)
VEK_COMPARE(less_equal, x <= y, false)
VEK_COMPARE(greater, x > y, false)
VEK_COMPARE(greater_equal, x >= y, false)
#undef VEK_COMPARE

Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi) {
  // The upper bound is applied last and wins when the bounds cross: 5 with lo 8 and hi 3 becomes
  // 8, then 3. Each bound also takes part in promotion, so the result's dtype can differ from a's.
  Array x = a;
  if (lo) x = maximum(x, *lo);
  if (hi) x = minimum(x, *hi);
  return x;
}

Array where(const Array& condition, const Array& x, const Array& y) {
  VEK_ARRAY_PASS_ERRORS(&condition, &x, &y);
  // Three shapes are broadcast in two steps: condition [3, 1] with x [4] gives [3, 4], and that
  // with y [2, 3, 4] gives [2, 3, 4]. The result's dtype comes from x and y alone.
  auto s1 = detail::broadcast_shapes(condition.shape(), x.shape());
  if (!s1) return Array::failed(err::broadcast("where", condition.shape(), x.shape()));
  auto shape = detail::broadcast_shapes(*s1, y.shape());
  if (!shape) return Array::failed(err::broadcast("where", *s1, y.shape()));
  Dtype t = promote_types(x.dtype(), y.dtype());
  Array c = astype(condition, Dtype::bool_);
  Array xc = astype(x, t);
  Array yc = astype(y, t);
  Array out = Array::allocate(t, *shape);
  if (!out.ok()) return out;
  cpu::dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    cpu::map_where<T>(c, detail::broadcast_strides(c, *shape), xc, detail::broadcast_strides(xc, *shape), yc,
                      detail::broadcast_strides(yc, *shape), out);
  });
  return out;
}

Array negative(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (a.dtype() == Dtype::bool_) return Array::failed(err::dtype("negative", a.dtype()));
  Array out = Array::allocate(a.dtype(), a.shape());
  if (!out.ok()) return out;
  cpu::dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    cpu::map_unary<T, T>(a, out, [](auto v) {
      // Bool was refused above; this branch only lets the bool loop compile.
      if constexpr (std::is_same_v<decltype(v), bool>) {
        return v;
      } else {
        // Negating a narrow integer yields int, so the cast returns it to its own type. Unsigned
        // values wrap: uint8 1 becomes 255.
        return static_cast<decltype(v)>(-v);
      }
    });
  });
  return out;
}

Array abs(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  Dtype t = is_complex(a.dtype()) ? Dtype::float32 : a.dtype();
  Array out = Array::allocate(t, a.shape());
  if (!out.ok()) return out;
  // Handled apart because input and output element types differ, while the dispatched loop below
  // uses one type for both. 3 + 4i gives 5.
  if (is_complex(a.dtype())) {
    cpu::map_unary<complex64_t, float>(a, out, [](complex64_t v) { return std::abs(v); });
    return out;
  }
  cpu::dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    cpu::map_unary<T, T>(a, out, [](auto v) {
      using C = decltype(v);
      if constexpr (std::is_same_v<C, bool> || std::is_unsigned_v<C> || is_cplx<C>) {
        return v;
      } else {
        return static_cast<C>(v < 0 ? -v : v);
      }
    });
  });
  return out;
}

// Going through multiply gives contiguous bfloat16 input the row kernel and leaves integer dtypes
// unchanged.
Array square(const Array& a) { return multiply(a, a); }

Array exp(const Array& a) { return row_unary("exp", a, &cpu::Kernels::exp_row); }
// Zero gives -inf and a negative value NaN, without an error on the array.
Array log(const Array& a) { return float_unary("log", a, [](float v) { return std::log(v); }); }
Array sin(const Array& a) { return float_unary("sin", a, [](float v) { return std::sin(v); }); }
Array cos(const Array& a) { return float_unary("cos", a, [](float v) { return std::cos(v); }); }
Array tanh(const Array& a) { return float_unary("tanh", a, [](float v) { return std::tanh(v); }); }
Array sigmoid(const Array& a) { return row_unary("sigmoid", a, &cpu::Kernels::sigmoid_row); }
Array erf(const Array& a) { return float_unary("erf", a, [](float v) { return std::erf(v); }); }
namespace activations {
// The final flag multiplies each sigmoid by its own input inside the same chunk, so no
// intermediate array is allocated.
Array silu(const Array& a) { return row_unary("silu", a, &cpu::Kernels::sigmoid_row, true); }
Array gelu(const Array& a) {
  // The order of operations is part of the result: regrouping the product or folding the division
  // into a constant can change the last bits.
  return float_unary("gelu", a, [](float v) { return (std::erf(v / 1.4142135f) + 1.0f) * v / 2.0f; });
}
Array gelu_approx(const Array& a) {
  // Computed once, on the first call. Being static, it can be used in the lambda without a
  // capture.
  static const float s = std::sqrt(0.63661975f);
  return float_unary("gelu_approx", a, [](float v) {
    const float inner = v + 0.044715f * (v * v * v);
    // For v = 1, inner is 1.044715, tanh(s * inner) is about 0.682 and the result about 0.841.
    return (0.5f * v) * (1.0f + std::tanh(s * inner));
  });
}
}  // namespace activations
Array sqrt(const Array& a) { return float_unary("sqrt", a, [](float v) { return std::sqrt(v); }); }
// 4 gives 0.5, 0 gives infinity and a negative value NaN.
Array rsqrt(const Array& a) { return float_unary("rsqrt", a, [](float v) { return 1.0f / std::sqrt(v); }); }
Array reciprocal(const Array& a) { return float_unary("reciprocal", a, [](float v) { return 1.0f / v; }); }

Array real(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  // Real input comes back as it is, in its own dtype and with no new buffer.
  if (!is_complex(a.dtype())) return a;
  Array out = Array::allocate(Dtype::float32, a.shape());
  if (!out.ok()) return out;
  cpu::map_unary<complex64_t, float>(a, out, [](complex64_t v) { return v.real(); });
  return out;
}

Array imag(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  // Real input has a zero imaginary part, returned in the input's dtype, so integers stay integers
  // rather than becoming float32.
  if (!is_complex(a.dtype())) return zeros(a.shape(), a.dtype());
  Array out = Array::allocate(Dtype::float32, a.shape());
  if (!out.ok()) return out;
  cpu::map_unary<complex64_t, float>(a, out, [](complex64_t v) { return v.imag(); });
  return out;
}

}  // namespace vek::array
