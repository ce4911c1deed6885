// Helpers shared by the operation files: error passing, axis normalisation, broadcasting.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/cpu/detail/decode_attention.hpp"
#include "vek-array/cpu/quantized.hpp"
#include "vek-array/detail/errors.hpp"

namespace vek::array::detail {

// The first carried error among the inputs.
inline const Error* first_error(std::initializer_list<const Array*> arrays) {
  for (const Array* a : arrays) {
    if (!a->ok()) return &a->error();
  }
  return nullptr;
}

#define VEK_ARRAY_PASS_ERRORS(...)                                          \
  do {                                                                      \
    if (const ::vek::Error* e_ = ::vek::array::detail::first_error({__VA_ARGS__})) \
      return ::vek::array::Array::failed(*e_);                              \
  } while (0)

// The axis in [0, ndim), or nothing when it is out of range.
inline std::optional<int64_t> norm_axis(int64_t axis, int64_t ndim) {
  if (axis < 0) axis += ndim;
  if (axis < 0 || axis >= ndim) return std::nullopt;
  return axis;
}

// numpy's broadcast of two shapes.
inline std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Strides that view `a` as `shape` (a's shape broadcast to it; the caller checked it fits).
inline Strides broadcast_strides(const Array& a, const Shape& shape) {
  Strides s(shape.size(), 0);
  size_t off = shape.size() - a.shape().size();
  for (size_t i = 0; i < a.shape().size(); ++i) {
    s[i + off] = a.shape()[i] == 1 ? 0 : a.strides()[i];
  }
  return s;
}

// Whether the decode attention kernel reads a [B, heads, positions, D] cache array where it lies:
// a dtype it converts as it loads, and each row contiguous.
inline bool cache_walkable(const Array& a) {
  const Dtype t = a.dtype();
  return a.ok() && a.ndim() == 4 && (t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16) &&
         (a.dim(3) <= 1 || a.strides()[3] == 1);
}

// The decode attention job of queries [B, Hq, L, D] (float32 at `q`) over keys and values the
// kernel walks (cache_walkable, shapes already checked to fit), into `out` [B, Hq, L, Dv]
// float32; `part` is sized for the blocks a long cache is cut into.
cpu::DecodeJob decode_job(const float* q, const Shape& q_shape, const Array& keys, const Array& values, float scale,
                          std::optional<int64_t> causal_offset, float* out, std::vector<float>& part);

// The kernels' view of a packed weight with its scales and biases as they lie: 2-D, of one
// scale dtype, fitting one another, rows contiguous; nothing when any of that does not hold.
std::optional<cpu::QMatrix> packed_matrix(const Array& w, const Array& scales, const Array& biases, int group_size, int bits);

// The cosines and sines of L positions from `offset`, one row of `half` per position, shared by
// every row (head, batch) there.
struct RopeTable {
  int64_t L = -1, half = 0, offset = 0;
  float base = 0, scale = 0;
  std::vector<float> cos, sin;
};
void fill_rope_table(RopeTable& t, int64_t L, int64_t half, float base, float scale, int64_t offset);
// The table rope uses for these positions: this thread's kept one when small enough, else
// `fresh` filled.
const RopeTable& rope_table(int64_t L, int64_t half, float base, float scale, int64_t offset, RopeTable& fresh);

}  // namespace vek::array::detail
