// Element-wise kernels over strided, broadcast operands: the output is row-major, each
// operand is read through its own strides; values are computed in compute_t of their type and
// converted to the output type.
#pragma once

#include "vek-array/array.hpp"
#include "vek-array/cpu/dispatch.hpp"
#include "vek-array/cpu/iterate.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

inline constexpr int64_t kElementwiseGrain = 1 << 15;

// chunk(b, e) over [0, n) elements: shared out on the pool when there is work enough.
template <class Chunk>
void split_elements(int64_t n, Chunk&& chunk) {
  if (n >= 4 * kElementwiseGrain) {
    parallel_for(n, kElementwiseGrain, chunk);
  } else {
    chunk(0, n);
  }
}

template <int K, class Body>
void run_loop(const Loop<K>& L, Body&& body) {
  split_elements(L.size, [&](int64_t b, int64_t e) { for_range<K>(L, b, e, body); });
}

// out[i] = op(a[i]); `out` row-major of a's shape.
template <class In, class Out, class Op>
void map_unary(const Array& a, Array& out, Op op) {
  const In* src = a.data<In>();
  Out* dst = out.mutable_data<Out>();
  Strides os = row_major_strides(a.shape());
  Loop<2> L = collapse<2>(a.shape(), {&os, &a.strides()});
  run_loop<2>(L, [&](const std::array<int64_t, 2>& o, int64_t n, const std::array<int64_t, 2>& st) {
    Out* d = dst + o[0];
    const In* s = src + o[1];
    if (st[1] == 1) {
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(load(s[i])));
    } else {
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(load(s[i * st[1]])));
    }
  });
}

// out[i] = op(a[i], b[i]) with a and b read through strides sa and sb of out's shape.
template <class A, class B, class Out, class Op>
void map_binary(const Array& a, const Strides& sa, const Array& b, const Strides& sb, Array& out, Op op) {
  const A* pa = a.data<A>();
  const B* pb = b.data<B>();
  Out* dst = out.mutable_data<Out>();
  Strides os = row_major_strides(out.shape());
  Loop<3> L = collapse<3>(out.shape(), {&os, &sa, &sb});
  run_loop<3>(L, [&](const std::array<int64_t, 3>& o, int64_t n, const std::array<int64_t, 3>& st) {
    Out* d = dst + o[0];
    const A* x = pa + o[1];
    const B* y = pb + o[2];
    if (st[1] == 1 && st[2] == 1) {
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(load(x[i]), load(y[i])));
    } else if (st[1] == 1 && st[2] == 0) {
      auto yv = load(*y);
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(load(x[i]), yv));
    } else if (st[1] == 0 && st[2] == 1) {
      auto xv = load(*x);
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(xv, load(y[i])));
    } else {
      for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(op(load(x[i * st[1]]), load(y[i * st[2]])));
    }
  });
}

// out[i] = c[i] ? x[i] : y[i].
template <class T>
void map_where(const Array& c, const Strides& sc, const Array& x, const Strides& sx, const Array& y,
               const Strides& sy, Array& out) {
  const bool* pc = c.data<bool>();
  const T* px = x.data<T>();
  const T* py = y.data<T>();
  T* dst = out.mutable_data<T>();
  Strides os = row_major_strides(out.shape());
  Loop<4> L = collapse<4>(out.shape(), {&os, &sc, &sx, &sy});
  run_loop<4>(L, [&](const std::array<int64_t, 4>& o, int64_t n, const std::array<int64_t, 4>& st) {
    for (int64_t i = 0; i < n; ++i) {
      dst[o[0] + i] = pc[o[1] + i * st[1]] ? px[o[2] + i * st[2]] : py[o[3] + i * st[3]];
    }
  });
}

}  // namespace vek::array::cpu
