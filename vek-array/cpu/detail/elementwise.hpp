// Element-wise kernels over strided, broadcast operands: the output is row-major, each
// operand is read through its own strides; values are computed in compute_t of their type and
// converted to the output type. The walk over the shape is written once (elementwise.cpp) and
// calls, for each row piece, a small loop made per element type and operation, so each pair of
// types costs one loop, not one walk.
#pragma once

#include "vek-array/array.hpp"
#include "vek-array/cpu/detail/dispatch.hpp"
#include "vek-array/cpu/detail/iterate.hpp"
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

// A row piece of n elements: the output's contiguous, each operand's at its own element stride.
// ctx is the operation.
using UnaryPiece = void (*)(const void* ctx, void* out, const void* a, int64_t sa, int64_t n);
using BinaryPiece = void (*)(const void* ctx, void* out, const void* a, int64_t sa, const void* b, int64_t sb,
                             int64_t n);
using WherePiece = void (*)(void* out, const bool* c, int64_t sc, const void* x, int64_t sx, const void* y,
                            int64_t sy, int64_t n);

// The walks: `out` row-major of a's shape (unary) or of the shape the strides are given for.
void run_unary(const Array& a, Array& out, UnaryPiece piece, const void* ctx);
void run_binary(const Array& a, const Strides& sa, const Array& b, const Strides& sb, Array& out, BinaryPiece piece,
                const void* ctx);
void run_where(const Array& c, const Strides& sc, const Array& x, const Strides& sx, const Array& y,
               const Strides& sy, Array& out, WherePiece piece);

// out[i] = op(a[i]); `out` row-major of a's shape.
template <class In, class Out, class Op>
void map_unary(const Array& a, Array& out, Op op) {
  run_unary(
      a, out,
      [](const void* ctx, void* out, const void* a, int64_t sa, int64_t n) {
        const Op& f = *static_cast<const Op*>(ctx);
        Out* d = static_cast<Out*>(out);
        const In* s = static_cast<const In*>(a);
        if (sa == 1) {
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(load(s[i])));
        } else {
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(load(s[i * sa])));
        }
      },
      &op);
}

// out[i] = op(a[i], b[i]) with a and b read through strides sa and sb of out's shape.
template <class A, class B, class Out, class Op>
void map_binary(const Array& a, const Strides& sa, const Array& b, const Strides& sb, Array& out, Op op) {
  run_binary(
      a, sa, b, sb, out,
      [](const void* ctx, void* out, const void* a, int64_t sa, const void* b, int64_t sb, int64_t n) {
        const Op& f = *static_cast<const Op*>(ctx);
        Out* d = static_cast<Out*>(out);
        const A* x = static_cast<const A*>(a);
        const B* y = static_cast<const B*>(b);
        if (sa == 1 && sb == 1) {
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(load(x[i]), load(y[i])));
        } else if (sa == 1 && sb == 0) {
          auto yv = load(*y);
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(load(x[i]), yv));
        } else if (sa == 0 && sb == 1) {
          auto xv = load(*x);
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(xv, load(y[i])));
        } else {
          for (int64_t i = 0; i < n; ++i) d[i] = convert<Out>(f(load(x[i * sa]), load(y[i * sb])));
        }
      },
      &op);
}

// out[i] = c[i] ? x[i] : y[i].
template <class T>
void map_where(const Array& c, const Strides& sc, const Array& x, const Strides& sx, const Array& y,
               const Strides& sy, Array& out) {
  run_where(c, sc, x, sx, y, sy, out,
            [](void* out, const bool* c, int64_t sc, const void* x, int64_t sx, const void* y, int64_t sy, int64_t n) {
              T* d = static_cast<T*>(out);
              const T* px = static_cast<const T*>(x);
              const T* py = static_cast<const T*>(y);
              for (int64_t i = 0; i < n; ++i) d[i] = c[i * sc] ? px[i * sx] : py[i * sy];
            });
}

}  // namespace vek::array::cpu
