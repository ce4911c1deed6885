// Creation, dtype conversion, views, joining, repeating and indexing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "vek-array/cpu/detail/copy.hpp"
#include "vek-array/cpu/detail/elementwise.hpp"
#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {

using detail::norm_axis;

// Creates, converts, reshapes, joins and indexes arrays. The shape operations work out a new
// shape, strides and offset, counted in elements rather than bytes, and pass them to view, so no
// element moves. reshape looks for such a view first and falls back on contiguous, which makes a
// row-major copy. stack, split, tile and repeat are composed from these steps, while concatenate
// and take allocate an output and copy blocks into it. An operand's error is passed on in the
// result, so calls can be chained and checked at the end.
Array astype(const Array& a, Dtype dtype) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (a.dtype() == dtype) return a;
  Array out = Array::allocate(dtype, a.shape());
  if (!out.ok()) return out;
  // Contiguous float32 to or from a half type: the level's vector conversion, in parallel
  // slices for large arrays.
  const bool f32_half = (a.dtype() == Dtype::float32 && dtype != Dtype::float32) ||
                        (dtype == Dtype::float32 && a.dtype() != Dtype::float32);
  // With both dtypes floating and exactly one of them float32, the other side is a half type.
  // Strided input has to take the general path, since the kernel walks adjacent elements.
  if (a.is_row_contiguous() && is_floating(a.dtype()) && is_floating(dtype) && f32_half) {
    const cpu::Kernels& k = cpu::kernels();
    const auto* src = static_cast<const std::byte*>(a.raw());
    auto* dst = static_cast<std::byte*>(out.mutable_raw());
    const size_t si = a.itemsize(), di = out.itemsize();
    // b and e count elements; each side scales b by its own item size, because source and
    // destination items differ in width.
    auto part = [&](int64_t b, int64_t e) {
      return k.convert(src + static_cast<size_t>(b) * si, a.dtype(), dst + static_cast<size_t>(b) * di, dtype, e - b);
    };
    constexpr int64_t grain = 1 << 16;
    // Below 262144 elements the conversion runs on the calling thread; above that it is cut into
    // slices of 65536.
    if (a.size() < 4 * grain) {
      part(0, a.size());
    } else {
      cpu::parallel_for(a.size(), grain, [&](int64_t b, int64_t e) { part(b, e); });
    }
    return out;
  }
  cpu::dispatch(a.dtype(), [&](auto in_tag) {
    using In = decltype(in_tag);
    cpu::dispatch(dtype, [&](auto out_tag) {
      using Out = decltype(out_tag);
      // The two nested dispatches fix the input and output types at compile time. The function
      // passed in changes nothing, as the conversion happens when map_unary stores the value as
      // Out.
      cpu::map_unary<In, Out>(a, out, [](auto v) { return v; });
    });
  });
  return out;
}

// Copies the values out as float32. Row-major half types are converted straight into the vector,
// which saves the intermediate array that astype would allocate.
Result<std::vector<float>> float_values(const Array& a) {
  if (!a.ok()) return std::unexpected(a.error());
  // Every level converts both half types; the other dtypes and layouts take astype's way.
  if ((a.dtype() != Dtype::bfloat16 && a.dtype() != Dtype::float16) || !a.is_row_contiguous()) {
    return astype(a, Dtype::float32).to_vector<float>();
  }
  std::vector<float> out(static_cast<size_t>(a.size()));
  const cpu::Kernels& k = cpu::kernels();
  const auto* src = static_cast<const std::byte*>(a.raw());
  const size_t item = a.itemsize();
  auto part = [&](int64_t b, int64_t e) {
    k.convert(src + static_cast<size_t>(b) * item, a.dtype(), out.data() + b, Dtype::float32, e - b);
  };
  constexpr int64_t grain = 1 << 14;
  if (a.size() < 4 * grain) {
    part(0, a.size());
  } else {
    cpu::parallel_for(a.size(), grain, part);
  }
  return out;
}

// Gives the same values in row-major order. An array already laid out that way is returned as it
// is, so a caller must not count on getting a separate copy.
Array contiguous(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (a.is_row_contiguous()) return a;
  Array out = Array::allocate(a.dtype(), a.shape());
  if (!out.ok()) return out;
  cpu::copy_to_row_major(a, out.mutable_raw());
  return out;
}

// Copies src into the part of dst that begins at start, through a view on dst's own storage.
// Dtypes must match exactly, since the copy does not convert.
std::optional<Error> write_slice(Array& dst, const Array& src, const Shape& start) {
  constexpr std::string_view op = "write_slice";
  if (!dst.ok()) return dst.error();
  if (!src.ok()) return src.error();
  if (src.dtype() != dst.dtype()) {
    return err::make(op, fmt::format("cannot write {} into {}", dtype_name(src.dtype()), dtype_name(dst.dtype())),
                     ErrorKind::type);
  }
  const size_t nd = dst.shape().size();
  bool fits = src.shape().size() == nd && start.size() == nd;
  Shape stop(nd);
  // The bounds are tested here because slice would clamp them or count a negative start from the
  // end. With length 5, start 3 and a source of length 3, stop is 6 and is refused, where slice
  // would shorten the target to 2. Testing fits first also stops start being indexed when its rank
  // is wrong.
  for (size_t i = 0; fits && i < nd; ++i) {
    stop[i] = start[i] + src.shape()[i];
    fits = start[i] >= 0 && stop[i] <= dst.shape()[i];
  }
  if (!fits) {
    return err::make(op, fmt::format("{} at {} does not fit in {}", shape_text(src.shape()), shape_text(start),
                                     shape_text(dst.shape())));
  }
  if (src.size() == 0) return std::nullopt;
  Array target = slice(dst, start, stop);
  if (!target.ok()) return target.error();
  cpu::copy_strided(src, target.mutable_raw(), target.strides());
  return std::nullopt;
}

// Converts the single value to dtype once, then repeats its bytes, so the filling loop does not
// depend on the element type.
Array full(const Shape& shape, const Array& value, Dtype dtype) {
  VEK_ARRAY_PASS_ERRORS(&value);
  if (value.size() != 1) return Array::failed(err::make("full", "the value must have one element"));
  // shape_size reports a shape it cannot accept as a negative number, which is tested before
  // anything is allocated.
  if (shape_size(shape) < 0) return Array::failed(err::bad_shape("full", shape));
  Array v = astype(value, dtype);
  if (!v.ok()) return v;
  Array out = Array::allocate(dtype, shape);
  if (!out.ok()) return out;
  const size_t w = size_of(dtype);
  auto* d = static_cast<std::byte*>(out.mutable_raw());
  const auto* s = static_cast<const std::byte*>(v.raw());
  for (int64_t i = 0; i < out.size(); ++i) std::memcpy(d + i * w, s, w);
  return out;
}

Array full(const Shape& shape, float value, Dtype dtype) { return full(shape, Array(value), dtype); }
Array zeros(const Shape& shape, Dtype dtype) {
  Array out = Array::allocate(dtype, shape);
  // All bits zero represent zero, or false, in these dtypes, so no dispatch is needed.
  if (out.ok() && out.nbytes()) std::memset(out.mutable_raw(), 0, out.nbytes());
  return out;
}
Array ones(const Shape& shape, Dtype dtype) { return full(shape, 1.0f, dtype); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
    return Array::failed(err::make("arange", "start, stop and step must be finite and step nonzero"));
  }
  // Rounding up counts the elements before stop, which is itself excluded: 0 to 1 by 0.3 gives
  // 3.33, so 4 elements. 5 to 0 by -2 gives 2.5, so 5, 3, 1. A step pointing away from stop gives
  // a negative count and an empty array.
  double count = std::ceil((stop - start) / step);
  int64_t n = count > 0 ? static_cast<int64_t>(count) : 0;
  Array out = Array::allocate(dtype, {n});
  if (!out.ok()) return out;
  cpu::dispatch(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* d = out.mutable_data<T>();
    // Each element is computed from its index instead of by repeated addition, so rounding errors
    // do not build up along the array.
    for (int64_t i = 0; i < n; ++i) d[i] = cpu::convert<T>(start + static_cast<double>(i) * step);
  });
  return out;
}

namespace {

// numpy's reshape without copy: the new strides, when the old ones allow it.
std::optional<Strides> nocopy_strides(const Array& a, const Shape& shape) {
  // Axes of length 1 are left out, as their strides are never stepped and would otherwise block a
  // valid match.
  Shape od;
  Strides os;
  for (size_t i = 0; i < a.shape().size(); ++i) {
    if (a.shape()[i] != 1) {
      od.push_back(a.shape()[i]);
      os.push_back(a.strides()[i]);
    }
  }
  Strides ns(shape.size(), 0);
  size_t oldnd = od.size(), newnd = shape.size();
  size_t oi = 0, oj = 1, ni = 0, nj = 1;
  // Pairs the smallest groups of old axes oi..oj-1 and new axes ni..nj-1 that have equal products,
  // multiplying in another axis on the smaller side. Shape (4,6) with strides (20,2) viewed as
  // (2,2,6) pairs 4 with 2*2 and 6 with 6, giving strides (40,20,2). reshape has already made sure
  // that the total sizes agree and are not zero.
  while (ni < newnd && oi < oldnd) {
    int64_t np = shape[ni];
    int64_t op = od[oi];
    while (np != op) {
      if (np < op) {
        if (nj >= newnd) return std::nullopt;
        np *= shape[nj++];
      } else {
        if (oj >= oldnd) return std::nullopt;
        op *= od[oj++];
      }
    }
    for (size_t ok = oi; ok + 1 < oj; ++ok) {
      // Old axes can merge only if stepping the outer one equals walking the whole inner one.
      // Turning the same (4,6) array into (24) would need 20 to equal 6 * 2, so it fails and the
      // caller copies.
      if (os[ok] != od[ok + 1] * os[ok + 1]) return std::nullopt;
    }
    ns[nj - 1] = os[oj - 1];
    // The innermost new axis takes the stride of the innermost old one, and each axis further out
    // steps over the whole extent of the one inside it.
    for (size_t nk = nj - 1; nk > ni; --nk) ns[nk - 1] = ns[nk] * shape[nk];
    ni = nj++;
    oi = oj++;
  }
  for (size_t k = ni; k < newnd; ++k) ns[k] = 1;  // trailing ones
  return ns;
}

}  // namespace

// Tries the cheapest way first: a plain view of row-major data, then a view with strides from
// nocopy_strides, and last a view of a row-major copy. The result may therefore share storage with
// a.
Array reshape(const Array& a, Shape shape) {
  VEK_ARRAY_PASS_ERRORS(&a);
  int64_t infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) return Array::failed(err::reshape(a.shape(), shape));
      infer = static_cast<int64_t>(i);
    } else if (shape[i] < 0) {
      return Array::failed(err::reshape(a.shape(), shape));
    }
  }
  if (infer >= 0) {
    Shape others = shape;
    others[static_cast<size_t>(infer)] = 1;
    const int64_t known = shape_size(others);
    // A known size of 0 would leave the -1 axis undetermined, and a negative one marks a bad
    // shape. Otherwise the division must be exact: 12 elements as {3, -1} give 4, while {5, -1} is
    // refused.
    if (known <= 0 || a.size() % known != 0) return Array::failed(err::reshape(a.shape(), shape));
    shape[static_cast<size_t>(infer)] = a.size() / known;
  }
  if (shape_size(shape) != a.size()) return Array::failed(err::reshape(a.shape(), shape));
  // An empty array has no elements to share, so it gets a new one here; the stride matching
  // further down expects nonzero lengths.
  if (a.size() == 0) return zeros(shape, a.dtype());
  if (a.is_row_contiguous()) return a.view(shape, row_major_strides(shape), a.offset());
  if (auto s = nocopy_strides(a, shape)) return a.view(shape, std::move(*s), a.offset());
  Array c = contiguous(a);
  if (!c.ok()) return c;
  return c.view(shape, row_major_strides(shape), c.offset());
}

Array flatten(const Array& a) { return reshape(a, {-1}); }

// Axis i of the result is axis axes[i] of a: shape (2,3,4) with axes {2,0,1} becomes (4,2,3). The
// right number of axes with no duplicate among them guarantees a permutation.
Array transpose(const Array& a, const std::vector<int64_t>& axes) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (static_cast<int64_t>(axes.size()) != a.ndim()) {
    return Array::failed(err::make("transpose", fmt::format("{} axes given for an array of {} dimensions",
                                                            axes.size(), a.ndim())));
  }
  Shape s(axes.size());
  Strides st(axes.size());
  std::vector<bool> seen(axes.size(), false);
  for (size_t i = 0; i < axes.size(); ++i) {
    auto ax = norm_axis(axes[i], a.ndim());
    if (!ax) return Array::failed(err::axis("transpose", axes[i], a.ndim()));
    if (seen[*ax]) return Array::failed(err::duplicate_axis("transpose", axes[i]));
    seen[*ax] = true;
    s[i] = a.shape()[*ax];
    st[i] = a.strides()[*ax];
  }
  return a.view(std::move(s), std::move(st), a.offset());
}

Array transpose(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  std::vector<int64_t> axes(a.ndim());
  // Filling from the back gives descending axes, such as {2, 1, 0}, which reverses the dimensions.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int64_t axis1, int64_t axis2) {
  VEK_ARRAY_PASS_ERRORS(&a);
  auto x = norm_axis(axis1, a.ndim());
  auto y = norm_axis(axis2, a.ndim());
  if (!x) return Array::failed(err::axis("swapaxes", axis1, a.ndim()));
  if (!y) return Array::failed(err::axis("swapaxes", axis2, a.ndim()));
  std::vector<int64_t> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[*x], axes[*y]);
  return transpose(a, axes);
}

Array expand_dims(const Array& a, int64_t axis) {
  VEK_ARRAY_PASS_ERRORS(&a);
  // Normalising against one dimension more allows a position after the last axis: for two
  // dimensions, -1 means 2 and appends.
  auto ax = norm_axis(axis, a.ndim() + 1);
  if (!ax) return Array::failed(err::axis("expand_dims", axis, a.ndim() + 1));
  Shape s = a.shape();
  Strides st = a.strides();
  s.insert(s.begin() + *ax, 1);
  // An axis of length 1 is never stepped along, so stride 0 does no harm.
  st.insert(st.begin() + *ax, 0);
  return a.view(std::move(s), std::move(st), a.offset());
}

// Drops the axes of length 1. If they all have length 1 the result has no dimensions and still
// holds one element.
Array squeeze(const Array& a) {
  VEK_ARRAY_PASS_ERRORS(&a);
  Shape s;
  Strides st;
  for (size_t i = 0; i < a.shape().size(); ++i) {
    if (a.shape()[i] != 1) {
      s.push_back(a.shape()[i]);
      st.push_back(a.strides()[i]);
    }
  }
  return a.view(std::move(s), std::move(st), a.offset());
}

Array squeeze(const Array& a, int64_t axis) {
  VEK_ARRAY_PASS_ERRORS(&a);
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return Array::failed(err::axis("squeeze", axis, a.ndim()));
  if (a.shape()[*ax] != 1) {
    return Array::failed(err::make("squeeze", fmt::format("axis {} has length {}, not 1", axis, a.shape()[*ax])));
  }
  Shape s = a.shape();
  Strides st = a.strides();
  s.erase(s.begin() + *ax);
  st.erase(st.begin() + *ax);
  return a.view(std::move(s), std::move(st), a.offset());
}

// Lines the shapes up at their last axes, so (3,1) fits (2,3,4): 3 matches 3, the 1 stretches to
// 4, and the leading 2 is new. Nothing is copied, and several positions of the result refer to the
// same element.
Array broadcast_to(const Array& a, const Shape& shape) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (shape.size() < a.shape().size()) return Array::failed(err::broadcast_to(a.shape(), shape));
  size_t off = shape.size() - a.shape().size();
  for (size_t i = 0; i < a.shape().size(); ++i) {
    if (a.shape()[i] != 1 && a.shape()[i] != shape[i + off]) {
      return Array::failed(err::broadcast_to(a.shape(), shape));
    }
  }
  if (shape_size(shape) < 0) return Array::failed(err::bad_shape("broadcast_to", shape));
  return a.view(shape, detail::broadcast_strides(a, shape), a.offset());
}

// Follows Python's slicing rules on each axis and returns a view. An empty steps list means a step
// of 1 throughout.
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps) {
  VEK_ARRAY_PASS_ERRORS(&a);
  const size_t nd = a.shape().size();
  if (start.size() != nd || stop.size() != nd || (!steps.empty() && steps.size() != nd)) {
    return Array::failed(err::make("slice", fmt::format("starts, stops and steps must give {} axes", nd)));
  }
  Shape s(nd);
  Strides st(nd);
  int64_t off = a.offset();
  for (size_t i = 0; i < nd; ++i) {
    int64_t n = a.shape()[i];
    int64_t step = steps.empty() ? 1 : steps[i];
    if (step == 0) return Array::failed(err::make("slice", "a step of 0"));
    // Counts a negative bound from the end, then clamps it. Going backwards, the limits are -1 and
    // n - 1 instead of 0 and n, where -1 stands for the place before the first element. With n = 5
    // and step -1, start 4 and stop -6 clamp to 4 and -1 and give all five elements.
    auto adjust = [&](int64_t v) {
      if (v < 0) {
        v += n;
        if (v < 0) v = step < 0 ? -1 : 0;
      } else if (v >= n) {
        v = step < 0 ? n - 1 : n;
      }
      return v;
    };
    int64_t b = adjust(start[i]);
    int64_t e = adjust(stop[i]);
    int64_t len = 0;
    // Counts the steps that stay before the end: from 1 to 6 by 2 is (6 - 1 - 1) / 2 + 1 = 3, for
    // positions 1, 3 and 5.
    if (step > 0 && b < e) len = (e - b - 1) / step + 1;
    if (step < 0 && e < b) len = (b - e - 1) / (-step) + 1;
    s[i] = len;
    // Over two or more elements the stepped stride lies within the array; over fewer it is
    // never used, and a huge step would overflow it.
    st[i] = len > 1 ? a.strides()[i] * step : a.strides()[i];
    // An empty slice leaves the offset alone, because b may equal n and would point past the axis.
    if (len > 0) off += b * a.strides()[i];
  }
  return a.view(std::move(s), std::move(st), off);
}

// Slices one axis and gives the others their full range, so start, stop and step follow the same
// rules as in slice.
Array slice_axis(const Array& a, int64_t axis, int64_t start, int64_t stop, int64_t step) {
  VEK_ARRAY_PASS_ERRORS(&a);
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return Array::failed(err::axis("slice", axis, a.ndim()));
  Shape b(a.ndim(), 0), e = a.shape(), s(a.ndim(), 1);
  b[*ax] = start;
  e[*ax] = stop;
  s[*ax] = step;
  return slice(a, b, e, s);
}

// Joins arrays along an existing axis. The shapes must agree on the other axes, and the result has
// the dtype to which all the inputs promote.
Array concatenate(const std::vector<Array>& arrays, int64_t axis) {
  if (arrays.empty()) return Array::failed(err::make("concatenate", "no arrays given"));
  for (const Array& a : arrays) VEK_ARRAY_PASS_ERRORS(&a);
  const Array& first = arrays[0];
  auto ax = norm_axis(axis, first.ndim());
  if (!ax) return Array::failed(err::axis("concatenate", axis, first.ndim()));
  Shape out_shape = first.shape();
  Dtype dt = first.dtype();
  // The joined length starts at 0 because the loop adds the first array's length along with the
  // others.
  out_shape[*ax] = 0;
  for (const Array& a : arrays) {
    if (a.ndim() != first.ndim()) {
      return Array::failed(err::mismatch("concatenate", "the shapes", first.shape(), a.shape()));
    }
    for (int64_t d = 0; d < a.ndim(); ++d) {
      if (d != *ax && a.shape()[d] != first.shape()[d]) {
        return Array::failed(err::mismatch("concatenate", "the shapes", first.shape(), a.shape()));
      }
    }
    out_shape[*ax] += a.shape()[*ax];
    dt = promote_types(dt, a.dtype());
  }
  Array out = Array::allocate(dt, out_shape);
  if (!out.ok()) return out;
  Strides os = row_major_strides(out_shape);
  auto* base = static_cast<std::byte*>(out.mutable_raw());
  int64_t pos = 0;
  for (const Array& a : arrays) {
    Array src = astype(a, dt);
    if (!src.ok()) return src;
    // Each part is written with the strides of the whole output, starting pos steps along the
    // joined axis. Joining (2,3) and (2,2) on axis 1 gives strides (5,1), so the second part
    // starts at element 3 and its next row at element 8.
    cpu::copy_strided(src, base + pos * os[*ax] * static_cast<int64_t>(size_of(dt)), os);
    pos += a.shape()[*ax];
  }
  return out;
}

// Gives each array a new axis of length 1 and joins along it. axis refers to the result's
// dimensions in both expand_dims and concatenate, so a negative one means the same place in each.
// A bad axis turns the parts into failed arrays, which concatenate passes on.
Array stack(const std::vector<Array>& arrays, int64_t axis) {
  if (arrays.empty()) return Array::failed(err::make("stack", "no arrays given"));
  std::vector<Array> parts;
  parts.reserve(arrays.size());
  for (const Array& a : arrays) {
    VEK_ARRAY_PASS_ERRORS(&a);
    if (a.shape() != arrays[0].shape()) {
      return Array::failed(err::mismatch("stack", "the shapes", arrays[0].shape(), a.shape()));
    }
    parts.push_back(expand_dims(a, axis));
  }
  return concatenate(parts, axis);
}

// Cuts at the given positions and returns one more piece than there are indices, as views. An
// error comes back as a single failed array, so callers should check the first element before
// relying on the count.
std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int64_t axis) {
  if (!a.ok()) return {a};
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return {Array::failed(err::axis("split", axis, a.ndim()))};
  std::vector<Array> out;
  int64_t prev = 0;
  int64_t n = a.shape()[*ax];
  for (size_t i = 0; i <= indices.size(); ++i) {
    // The extra last round cuts at n. Positions are clamped to the axis and prev never moves back,
    // so with n = 8 the indices 2, 5, 3 give 0-2, 2-5, an empty piece at 5, and 5-8.
    int64_t cut = i < indices.size() ? std::clamp<int64_t>(indices[i], 0, n) : n;
    out.push_back(slice_axis(a, *ax, prev, std::max(prev, cut)));
    prev = std::max(prev, cut);
  }
  return out;
}

std::vector<Array> split(const Array& a, int64_t num, int64_t axis) {
  if (!a.ok()) return {a};
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return {Array::failed(err::axis("split", axis, a.ndim()))};
  if (num <= 0 || a.shape()[*ax] % num != 0) {
    return {Array::failed(err::make("split", fmt::format("an axis of length {} cannot be split into {} equal parts",
                                                         a.shape()[*ax], num)))};
  }
  std::vector<int64_t> idx;
  int64_t part = a.shape()[*ax] / num;
  // Only the inner cuts are listed, since the other overload adds the last one: length 9 in 3
  // parts gives 3 and 6.
  for (int64_t i = 1; i < num; ++i) idx.push_back(i * part);
  return split(a, idx, *ax);
}

// Repeats the whole array along each axis by putting a repetition axis before each original one,
// broadcasting, and merging the pairs. Shape (2,3) with reps {2,2} goes through (1,2,1,3) and
// (2,2,2,3) to (4,6).
Array tile(const Array& a, const std::vector<int64_t>& reps) {
  VEK_ARRAY_PASS_ERRORS(&a);
  size_t nd = std::max(reps.size(), a.shape().size());
  Shape shape(nd, 1);
  std::vector<int64_t> r(nd, 1);
  // The shorter of the shape and reps is filled up with ones in front, so the two line up at the
  // last axis.
  std::copy(a.shape().begin(), a.shape().end(), shape.begin() + (nd - a.shape().size()));
  std::copy(reps.begin(), reps.end(), r.begin() + (nd - reps.size()));
  Shape inter, bshape, out_shape;
  for (size_t i = 0; i < nd; ++i) {
    if (r[i] < 0) return Array::failed(err::make("tile", "negative repetitions"));
    inter.push_back(1);
    inter.push_back(shape[i]);
    bshape.push_back(r[i]);
    bshape.push_back(shape[i]);
  }
  // The products below are partial products of this one's.
  if (shape_size(bshape) < 0) return Array::failed(err::bad_shape("tile", bshape));
  for (size_t i = 0; i < nd; ++i) out_shape.push_back(r[i] * shape[i]);
  Array x = reshape(a, inter);
  x = broadcast_to(x, bshape);
  return reshape(contiguous(x), out_shape);
}

// Repeats each element in place, so its repetition axis goes after the original one, not before as
// in tile: 1, 2 twice becomes rows (1,1) and (2,2), then 1, 1, 2, 2.
Array repeat(const Array& a, int64_t repeats, int64_t axis) {
  VEK_ARRAY_PASS_ERRORS(&a);
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return Array::failed(err::axis("repeat", axis, a.ndim()));
  if (repeats < 0) return Array::failed(err::make("repeat", "negative repetitions"));
  Array x = expand_dims(a, *ax + 1);
  Shape b = x.shape();
  b[*ax + 1] = repeats;
  Shape out = a.shape();
  if (shape_size(b) < 0) return Array::failed(err::bad_shape("repeat", b));
  out[*ax] *= repeats;
  return reshape(contiguous(broadcast_to(x, b)), out);
}

// Picks entries along one axis; that axis is replaced by the whole shape of indices. All indices
// are checked and turned into plain positions before the output is allocated, so the copying loop
// needs no tests.
Array take(const Array& a, const Array& indices, int64_t axis) {
  VEK_ARRAY_PASS_ERRORS(&a, &indices);
  if (!is_integer(indices.dtype())) return Array::failed(err::make("take", "indices must be integers", ErrorKind::type));
  auto ax = norm_axis(axis, a.ndim());
  if (!ax) return Array::failed(err::axis("take", axis, a.ndim()));
  const int64_t n = a.shape()[*ax];
  std::vector<int64_t> rows(static_cast<size_t>(indices.size()));
  if (indices.dtype() == Dtype::uint64) {
    // Read as unsigned: a value past INT64_MAX must not wrap into a negative index.
    Array idx = contiguous(indices);
    if (!idx.ok()) return idx;
    const uint64_t* ip = idx.data<uint64_t>();
    for (int64_t j = 0; j < idx.size(); ++j) {
      if (ip[j] >= static_cast<uint64_t>(n)) {
        return Array::failed(err::make("take", fmt::format("index {} is out of range for an axis of size {}", ip[j], n)));
      }
      rows[j] = static_cast<int64_t>(ip[j]);
    }
  } else {
    Array idx = contiguous(astype(indices, Dtype::int64));
    if (!idx.ok()) return idx;
    const int64_t* ip = idx.data<int64_t>();
    for (int64_t j = 0; j < idx.size(); ++j) {
      int64_t v = ip[j];
      if (v < -n || v >= n) return Array::failed(err::index_range("take", v, n));
      // Signed indices may count from the end: for n = 5, -1 becomes 4, while -6 is refused.
      rows[j] = v < 0 ? v + n : v;
    }
  }
  Array src = contiguous(a);
  if (!src.ok()) return src;
  // The row-major source is seen as outer groups of n blocks, each with inner elements. A shape of
  // (2,5,3) on axis 1 gives outer 2, n 5 and blocks of 3 elements.
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < *ax; ++d) outer *= a.shape()[d];
  for (int64_t d = *ax + 1; d < a.ndim(); ++d) inner *= a.shape()[d];
  Shape out_shape(a.shape().begin(), a.shape().begin() + *ax);
  out_shape.insert(out_shape.end(), indices.shape().begin(), indices.shape().end());
  out_shape.insert(out_shape.end(), a.shape().begin() + *ax + 1, a.shape().end());
  Array out = Array::allocate(a.dtype(), out_shape);
  if (!out.ok()) return out;
  const size_t block = static_cast<size_t>(inner) * a.itemsize();
  const auto* s = static_cast<const std::byte*>(src.raw());
  auto* d = static_cast<std::byte*>(out.mutable_raw());
  const int64_t m = static_cast<int64_t>(rows.size());
  auto body = [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      // t numbers the output blocks, and its quotient and remainder give the group and the index
      // entry. With 4 indices, t = 5 is group 1, entry 1, read from source block 1 * 5 + rows[1].
      // Each t writes its own block, so slices can run in parallel.
      int64_t o = t / std::max<int64_t>(m, 1), j = t % std::max<int64_t>(m, 1);
      std::memcpy(d + t * block, s + (o * n + rows[j]) * block, block);
    }
  };
  int64_t total = outer * m;
  // From 4 MiB of output the copy runs in parallel, in slices of about 256 KiB; blocks of 4096
  // bytes make 64 to a slice.
  if (total * static_cast<int64_t>(block) >= (1 << 22)) {
    cpu::parallel_for(total, std::max<int64_t>(1, (1 << 18) / std::max<int64_t>(1, block)), body);
  } else {
    body(0, total);
  }
  return out;
}

// Without an axis, indices refer to positions in the flattened array, and the result has the shape
// of indices.
Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

}  // namespace vek::array
