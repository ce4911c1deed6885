// Walking strided arrays: operands of one shape are collapsed to the fewest dimensions their
// strides allow, then a flat range of the shape is visited row piece by row piece.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "vek-array/array.hpp"

namespace vek::array::cpu {

template <int K>
struct Loop {
  Shape shape;                   // at least one dimension
  std::array<Strides, K> strides;
  int64_t size = 1;
};

// Collapses `shape` with the K operands' strides (all of that shape's rank).
template <int K>
Loop<K> collapse(const Shape& shape, const std::array<const Strides*, K>& strides) {
  Loop<K> out;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!out.shape.empty()) {
      bool merge = true;
      for (int k = 0; k < K; ++k) {
        if (out.strides[k].back() != (*strides[k])[d] * shape[d]) merge = false;
      }
      if (merge) {
        out.shape.back() *= shape[d];
        for (int k = 0; k < K; ++k) out.strides[k].back() = (*strides[k])[d];
        continue;
      }
    }
    out.shape.push_back(shape[d]);
    for (int k = 0; k < K; ++k) out.strides[k].push_back((*strides[k])[d]);
  }
  for (int64_t s : shape) out.size *= s;
  if (out.shape.empty()) {
    out.shape.push_back(1);
    for (int k = 0; k < K; ++k) out.strides[k].push_back(0);
  }
  return out;
}

// Calls f(offsets, count, inner_strides) for consecutive pieces of the flat range
// [begin, end) of the loop's shape; offsets are the K element offsets of the piece's start.
template <int K, class F>
void for_range(const Loop<K>& L, int64_t begin, int64_t end, F&& f) {
  const int nd = static_cast<int>(L.shape.size());
  std::vector<int64_t> idx(nd, 0);
  std::array<int64_t, K> offs{};
  std::array<int64_t, K> inner{};
  for (int k = 0; k < K; ++k) inner[k] = L.strides[k][nd - 1];
  int64_t rem = begin;
  for (int d = nd - 1; d >= 0; --d) {
    idx[d] = rem % L.shape[d];
    rem /= L.shape[d];
    for (int k = 0; k < K; ++k) offs[k] += idx[d] * L.strides[k][d];
  }
  int64_t pos = begin;
  while (pos < end) {
    int64_t n = std::min(L.shape[nd - 1] - idx[nd - 1], end - pos);
    f(offs, n, inner);
    pos += n;
    if (pos >= end) break;
    idx[nd - 1] += n;
    for (int k = 0; k < K; ++k) offs[k] += n * inner[k];
    for (int d = nd - 1; d > 0 && idx[d] == L.shape[d]; --d) {
      idx[d] = 0;
      for (int k = 0; k < K; ++k) offs[k] -= L.shape[d] * L.strides[k][d];
      ++idx[d - 1];
      for (int k = 0; k < K; ++k) offs[k] += L.strides[k][d - 1];
    }
  }
}

// Element offsets of each row start (all axes but the last) of a strided array, in row-major
// order of the rows: for kernels that work row by row.
inline std::vector<int64_t> row_offsets(const Shape& shape, const Strides& strides) {
  int64_t rows = 1;
  for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(rows));
  if (shape.size() <= 1) {
    out.push_back(0);
    return out;
  }
  Shape outer(shape.begin(), shape.end() - 1);
  Strides os(strides.begin(), strides.end() - 1);
  Loop<1> L = collapse<1>(outer, {&os});
  for_range<1>(L, 0, L.size, [&](const std::array<int64_t, 1>& o, int64_t n, const std::array<int64_t, 1>& st) {
    for (int64_t i = 0; i < n; ++i) out.push_back(o[0] + i * st[0]);
  });
  return out;
}

}  // namespace vek::array::cpu
