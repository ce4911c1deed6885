// Reductions over axes, argmax and softmax.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "vek-array/cpu/detail/elementwise.hpp"
#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/detail/reduce.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// Collapses chosen axes of an array to one value, and normalises values along axes with softmax.
// The reductions share one path: pass on an operand's error, sort the axes with split_axes,
// allocate the output, then let cpu::reduce fold the reduced axes with an accumulator, a step
// function and a finishing function chosen by dtype. sum and mean meet in sum_like, max and min in
// extreme, while argmax brings its own accumulator. softmax works row by row on the last axis,
// swaps any other single axis into that place, and builds the remaining cases from max and sum.
struct Split {
  Shape kept, reduced, out_shape;
  Strides kept_strides, reduced_strides;
};

// Sorts the axes into kept and reduced; out_shape honours keepdims.
std::optional<Error> split_axes(std::string_view op, const Array& a, const std::vector<int64_t>& axes,
                                bool keepdims, Split& s) {
  // An empty axis list starts with every axis marked as reduced, so the loop below has nothing to
  // add and the whole array collapses.
  std::vector<bool> red(a.ndim(), axes.empty());
  for (int64_t ax : axes) {
    auto n = detail::norm_axis(ax, a.ndim());
    if (!n) return err::axis(op, ax, a.ndim());
    // Marking axes after normalising catches the same axis under two names: for three dimensions,
    // 2 and -1 both become 2.
    if (red[*n]) return err::duplicate_axis(op, ax);
    red[*n] = true;
  }
  for (int64_t d = 0; d < a.ndim(); ++d) {
    if (red[d]) {
      s.reduced.push_back(a.shape()[d]);
      s.reduced_strides.push_back(a.strides()[d]);
      // Shape (2,3,4) reduced over axis 1 gives (2,4), or (2,1,4) with keepdims. The kept shape is
      // (2,4) either way, so the elements are written in the same order.
      if (keepdims) s.out_shape.push_back(1);
    } else {
      s.kept.push_back(a.shape()[d]);
      s.kept_strides.push_back(a.strides()[d]);
      s.out_shape.push_back(a.shape()[d]);
    }
  }
  return std::nullopt;
}

// Picks the type a sum runs in: float for the floating types, complex64 for itself, and 64 bits
// for integers, so that a narrow integer type does not overflow while adding. The result is
// converted to the output dtype once, at the end.
template <class T>
using acc_t = std::conditional_t<std::is_floating_point_v<cpu::compute_t<T>>, float,
                                 std::conditional_t<std::is_same_v<T, complex64_t>, complex64_t,
                                                    std::conditional_t<std::is_unsigned_v<T>, uint64_t, int64_t>>>;

// Serves both sum and mean. The first split_axes call checks the axes before any conversion is
// paid for; the second, for a mean, repeats axes that have already passed, so its result needs no
// check.
Array sum_like(std::string_view op, const Array& a, const std::vector<int64_t>& axes, bool keepdims, bool average) {
  VEK_ARRAY_PASS_ERRORS(&a);
  Split s;
  if (auto e = split_axes(op, a, axes, keepdims, s)) return Array::failed(*e);
  Dtype t = a.dtype();
  Dtype out_t = average ? at_least_float(t) : (t == Dtype::bool_ ? Dtype::int32 : t);
  Array src = average ? astype(a, out_t) : a;
  if (!src.ok()) return src;
  if (average) {
    // The strides changed with the copy; split again on the converted array.
    s = Split{};
    split_axes(op, src, axes, keepdims, s);
    t = out_t;
  }
  Array out = Array::allocate(out_t, s.out_shape);
  if (!out.ok()) return out;
  // The output dtype follows from the source's: bool sums count into int32, anything else
  // (a mean's source already converted) keeps its dtype.
  cpu::dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    using Acc = acc_t<T>;
    using O = std::conditional_t<std::is_same_v<T, bool>, int32_t, T>;
    if constexpr (std::is_same_v<T, bool>) {
      cpu::reduce<bool, O, int64_t>(
          src, s.kept, s.kept_strides, s.reduced, s.reduced_strides, int64_t{0}, out.mutable_data<O>(),
          [](int64_t acc, bool v) { return acc + (v ? 1 : 0); },
          [](int64_t acc, int64_t) { return cpu::convert<O>(acc); });
    } else {
      cpu::reduce<T, O, Acc>(
          src, s.kept, s.kept_strides, s.reduced, s.reduced_strides, Acc{}, out.mutable_data<O>(),
          [](Acc acc, auto v) { return static_cast<Acc>(acc + static_cast<Acc>(v)); },
          [average](Acc acc, int64_t n) {
            if constexpr (std::is_same_v<Acc, float> || std::is_same_v<Acc, complex64_t>) {
              // A mean over no elements is NaN instead of a division by zero, whereas a sum over
              // none keeps its initial zero.
              if (average) return cpu::convert<O>(n ? acc / static_cast<float>(n) : Acc(NAN));
            } else {
              (void)average;  // a mean converts to float first, so integer sums never divide
            }
            return cpu::convert<O>(acc);
          });
    }
  });
  return out;
}

// Serves both max and min. Complex numbers have no order, so they are refused here, and the
// dispatch below leaves that type out at compile time.
Array extreme(std::string_view op, const Array& a, const std::vector<int64_t>& axes, bool keepdims, bool want_max) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (is_complex(a.dtype())) return Array::failed(err::dtype(op, a.dtype()));
  Split s;
  if (auto e = split_axes(op, a, axes, keepdims, s)) return Array::failed(*e);
  // Only the reduced axes matter: shape (0,3) over axis 1 gives an empty result, but over axis 0
  // there would be no element to choose from.
  if (shape_size(s.reduced) == 0) return Array::failed(err::make(op, "cannot reduce an empty axis"));
  Array out = Array::allocate(a.dtype(), s.out_shape);
  if (!out.ok()) return out;
  cpu::dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, complex64_t>) {
      using C = cpu::compute_t<T>;
      C init = want_max ? std::numeric_limits<C>::lowest() : std::numeric_limits<C>::max();
      // Infinity replaces the finite limit because lowest() is greater than -INFINITY: the max of
      // an array holding only -INFINITY would otherwise come out as a finite number.
      if constexpr (std::is_floating_point_v<C>) init = want_max ? -INFINITY : INFINITY;
      cpu::reduce<T, T, C>(
          a, s.kept, s.kept_strides, s.reduced, s.reduced_strides, init, out.mutable_data<T>(),
          [want_max](C acc, C v) {
            if constexpr (std::is_floating_point_v<C>) {
              // Comparisons with NaN are false, so without this test a NaN would be dropped or
              // kept depending on its position. Here the first one met stays to the end.
              if (std::isnan(acc) || std::isnan(v)) return std::isnan(acc) ? acc : v;
            }
            return want_max ? (v > acc ? v : acc) : (v < acc ? v : acc);
          },
          [](C acc, int64_t) { return cpu::convert<T>(acc); });
    }
  });
  return out;
}

}  // namespace

Array sum(const Array& a, const std::vector<int64_t>& axes, bool keepdims) {
  return sum_like("sum", a, axes, keepdims, false);
}
Array mean(const Array& a, const std::vector<int64_t>& axes, bool keepdims) {
  return sum_like("mean", a, axes, keepdims, true);
}
Array max(const Array& a, const std::vector<int64_t>& axes, bool keepdims) {
  return extreme("max", a, axes, keepdims, true);
}
Array min(const Array& a, const std::vector<int64_t>& axes, bool keepdims) {
  return extreme("min", a, axes, keepdims, false);
}

// Returns positions along one axis as uint32. The step function counts the elements itself, so it
// relies on cpu::reduce feeding them in axis order through a single accumulator.
Array argmax(const Array& a, int64_t axis, bool keepdims) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (is_complex(a.dtype())) return Array::failed(err::dtype("argmax", a.dtype()));
  Split s;
  if (auto e = split_axes("argmax", a, {axis}, keepdims, s)) return Array::failed(*e);
  if (shape_size(s.reduced) == 0) return Array::failed(err::make("argmax", "cannot reduce an empty axis"));
  Array out = Array::allocate(Dtype::uint32, s.out_shape);
  if (!out.ok()) return out;
  cpu::dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, complex64_t>) {
      using C = cpu::compute_t<T>;
      // best_i is -1 until an element has been taken, which spares best from needing a lowest
      // value for each type; i is the position of the element about to be seen.
      struct Acc {
        C best;
        int64_t best_i;
        int64_t i;
      };
      Acc init{C{}, -1, 0};
      cpu::reduce<T, uint32_t, Acc>(
          a, s.kept, s.kept_strides, s.reduced, s.reduced_strides, init, out.mutable_data<uint32_t>(),
          [](Acc acc, C v) {
            bool take = acc.best_i < 0;
            if constexpr (std::is_floating_point_v<C>) {
              // NaN wins, as in numpy; the first NaN stays.
              if (!take && !std::isnan(acc.best)) take = std::isnan(v) || v > acc.best;
            } else {
              // The strict comparison keeps the earliest of equal values: 2, 5, 5 takes positions
              // 0 and 1, then 5 > 5 fails and the answer is 1.
              take = take || v > acc.best;
            }
            if (take) {
              acc.best = v;
              acc.best_i = acc.i;
            }
            ++acc.i;
            return acc;
          },
          [](Acc acc, int64_t) { return static_cast<uint32_t>(acc.best_i); });
    }
  });
  return out;
}

Array softmax(const Array& a, const std::vector<int64_t>& axes, bool precise) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (is_complex(a.dtype())) return Array::failed(err::dtype("softmax", a.dtype()));
  if (a.ndim() == 0) return Array::failed(err::axis("softmax", axes.empty() ? 0 : axes[0], 0));
  Array x = astype(a, at_least_float(a.dtype()));
  // An invalid axis normalises to an empty optional, which compares unequal to any number, so it
  // goes into the branch below and is reported there.
  bool last_only = axes.size() == 1 && detail::norm_axis(axes[0], a.ndim()) == a.ndim() - 1;
  if (!last_only) {
    if (axes.size() == 1) {
      auto ax = detail::norm_axis(axes[0], a.ndim());
      if (!ax) return Array::failed(err::axis("softmax", axes[0], a.ndim()));
      // The recursive call names the last axis and so ends in the row loop. Swapping back leaves a
      // strided view, which contiguous turns into row-major order.
      return contiguous(swapaxes(softmax(swapaxes(x, *ax, -1), {-1}, precise), *ax, -1));
    }
    Array m = max(x, axes, true);
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: 1000 and 1001
    // become -1 and 0, and give about 0.27 and 0.73. keepdims lets m and the sum broadcast against
    // x.
    Array e = exp(subtract(x, m));
    return divide(e, sum(e, axes, true));
  }
  const int64_t n = x.shape().back();
  const int64_t st = x.strides().back();
  Array out = Array::allocate(x.dtype(), x.shape());
  if (!out.ok()) return out;
  // Input rows may lie anywhere in memory, so their starting offsets are listed in advance; output
  // rows are dense and row r starts at r * n.
  std::vector<int64_t> rows = cpu::row_offsets(x.shape(), x.strides());
  cpu::dispatch_float(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* src = x.data<T>();
    T* dst = out.mutable_data<T>();
    const cpu::Kernels& k = cpu::kernels();
    auto body = [&](int64_t b, int64_t e) {
      // The buffer belongs to one call of body, so parallel slices do not share it. float32 rows
      // need none, as they are computed directly in the output.
      std::vector<float> buf(std::is_same_v<T, float> ? 0 : static_cast<size_t>(n));
      for (int64_t r = b; r < e; ++r) {
        const T* p = src + rows[r];
        T* q = dst + r * n;
        float* row = nullptr;
        if constexpr (std::is_same_v<T, float>) {
          row = q;
        } else {
          row = buf.data();
        }
        // The kernel conversion needs adjacent elements and may decline by returning false; in
        // both cases the scalar loop fills the row.
        if (!(st == 1 && k.convert(p, dtype_of<T>, row, Dtype::float32, n))) {
          for (int64_t i = 0; i < n; ++i) row[i] = cpu::load(p[i * st]);
        }
        k.softmax_row(row, n);
        if constexpr (!std::is_same_v<T, float>) {
          if (!k.convert(row, Dtype::float32, q, dtype_of<T>, n)) {
            for (int64_t i = 0; i < n; ++i) q[i] = cpu::convert<T>(row[i]);
          }
        }
      }
    };
    int64_t nrows = static_cast<int64_t>(rows.size());
    if (nrows * n >= (1 << 16)) {
      // From 65536 elements on, rows are shared out in slices of about 16384 elements: with n =
      // 1024 that is 16 rows, and a longer row than 16384 is a slice by itself.
      cpu::parallel_for(nrows, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, n)), body);
    } else {
      body(0, nrows);
    }
  });
  return out;
}

}  // namespace vek::array
