// The walks of the element-wise kernels: the operands' shape collapsed, cut into row pieces
// and shared out on the pool, each piece handed to the type's loop.
#include "vek-array/cpu/detail/elementwise.hpp"

#include <cstddef>

namespace vek::array::cpu {
namespace {

// The body may run on several pool threads at once, each over its own range of the collapsed
// elements, so it must write only the piece it is given.
template <int K, class Body>
void run_loop(const Loop<K>& L, Body&& body) {
  split_elements(L.size, [&](int64_t b, int64_t e) { for_range<K>(L, b, e, body); });
}

const std::byte* bytes(const Array& a) { return static_cast<const std::byte*>(a.raw()); }
int64_t item(const Array& a) { return static_cast<int64_t>(a.itemsize()); }

}  // namespace

// The piece gets byte pointers but a stride in elements, and no output stride, as it writes
// contiguously. For float32 of shape [2, 3] with strides {1, 2}, the second row has o = {3, 1}:
// dst moves 12 bytes, src 4, and st[1] is 2.
void run_unary(const Array& a, Array& out, UnaryPiece piece, const void* ctx) {
  const std::byte* src = bytes(a);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  const int64_t si = item(a), di = item(out);
  Strides os = row_major_strides(a.shape());
  Loop<2> L = collapse<2>(a.shape(), {&os, &a.strides()});
  run_loop<2>(L, [&](const std::array<int64_t, 2>& o, int64_t n, const std::array<int64_t, 2>& st) {
    piece(ctx, dst + o[0] * di, src + o[1] * si, st[1], n);
  });
}

// sa and sb are strides over out's shape, not the operands' own, so a broadcast axis has stride 0:
// with out [2, 3] and sb {0, 1}, both rows read b from offset 0.
void run_binary(const Array& a, const Strides& sa, const Array& b, const Strides& sb, Array& out, BinaryPiece piece,
                const void* ctx) {
  const std::byte* pa = bytes(a);
  const std::byte* pb = bytes(b);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  const int64_t ai = item(a), bi = item(b), di = item(out);
  Strides os = row_major_strides(out.shape());
  Loop<3> L = collapse<3>(out.shape(), {&os, &sa, &sb});
  run_loop<3>(L, [&](const std::array<int64_t, 3>& o, int64_t n, const std::array<int64_t, 3>& st) {
    piece(ctx, dst + o[0] * di, pa + o[1] * ai, st[1], pb + o[2] * bi, st[2], n);
  });
}

void run_where(const Array& c, const Strides& sc, const Array& x, const Strides& sx, const Array& y,
               const Strides& sy, Array& out, WherePiece piece) {
  const bool* pc = c.data<bool>();
  const std::byte* px = bytes(x);
  const std::byte* py = bytes(y);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  const int64_t xi = item(x), yi = item(y), di = item(out);
  Strides os = row_major_strides(out.shape());
  Loop<4> L = collapse<4>(out.shape(), {&os, &sc, &sx, &sy});
  run_loop<4>(L, [&](const std::array<int64_t, 4>& o, int64_t n, const std::array<int64_t, 4>& st) {
    // pc is a bool pointer, so its element offset needs no scaling; the byte pointers' offsets do.
    piece(dst + o[0] * di, pc + o[1], st[1], px + o[2] * xi, st[2], py + o[3] * yi, st[3], n);
  });
}

}  // namespace vek::array::cpu
