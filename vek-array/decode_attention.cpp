// Decode attention: one pass over the cache per key-value group, blocked over positions with
// the running-max softmax, the blocks merged in a fixed order.
#include "vek-array/decode_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/ops_util.hpp"

namespace vek::array {

namespace {

// Positions per task: enough work to hide the pool's overhead, small enough that a 4k cache
// gives several tasks per key-value head.
constexpr int64_t kBlock = 256;

typedef float v16 __attribute__((vector_size(64)));

struct Job {
  const float* q;  // contiguous [B, Hq, L, D]
  const std::byte* k;
  const std::byte* v;
  Dtype kt, vt;
  int64_t kb, kh, ks;  // element strides of the keys: batch, head, position
  int64_t vb, vh, vs;
  int64_t B, Hq, Hkv, L, S, D, Dv, rep;
  float scale;
  bool causal;
  int64_t offset;
  int64_t blocks;
  float* part;  // per task: max[R], sum[R], acc[R * Dv]
  float* out;   // [B, Hq, L, Dv]
};

// A row of `n` elements as float32: the row itself, or its conversion into `tmp`.
const float* row_f32(const std::byte* base, Dtype t, int64_t index, int64_t n, float* tmp) {
  const size_t item = size_of(t);
  const std::byte* p = base + static_cast<size_t>(index) * item;
  if (t == Dtype::float32) return reinterpret_cast<const float*>(p);
  const auto* h = reinterpret_cast<const uint16_t*>(p);
  if (t == Dtype::bfloat16) {
    for (int64_t i = 0; i < n; ++i) tmp[i] = bfloat16_t::to_float(h[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) tmp[i] = float16_t::to_float(h[i]);
  }
  return tmp;
}

typedef float v8 __attribute__((vector_size(32)));
typedef float v4 __attribute__((vector_size(16)));

// The helpers are inlined into each target clone of run_block, so they compile to its ISA.
[[gnu::always_inline]] inline float hsum(v16 a) {
  v8 lo, hi;
  std::memcpy(&lo, &a, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&a) + sizeof lo, sizeof hi);
  v8 b = lo + hi;
  v4 l4, h4;
  std::memcpy(&l4, &b, sizeof l4);
  std::memcpy(&h4, reinterpret_cast<const char*>(&b) + sizeof l4, sizeof h4);
  v4 c = l4 + h4;
  return (c[0] + c[2]) + (c[1] + c[3]);
}

[[gnu::always_inline]] inline float dot(const float* x, const float* y, int64_t n) {
  v16 acc0 = {}, acc1 = {};
  int64_t d = 0;
  for (; d + 32 <= n; d += 32) {
    v16 a, b, c, e;
    std::memcpy(&a, x + d, sizeof a);
    std::memcpy(&b, y + d, sizeof b);
    std::memcpy(&c, x + d + 16, sizeof c);
    std::memcpy(&e, y + d + 16, sizeof e);
    acc0 += a * b;
    acc1 += c * e;
  }
  for (; d + 16 <= n; d += 16) {
    v16 a, b;
    std::memcpy(&a, x + d, sizeof a);
    std::memcpy(&b, y + d, sizeof b);
    acc0 += a * b;
  }
  float s = hsum(acc0 + acc1);
  for (; d < n; ++d) s += x[d] * y[d];
  return s;
}

[[gnu::always_inline]] inline void axpy(float w, const float* x, float* y, int64_t n) {
  const v16 wv = v16{} + w;
  int64_t d = 0;
  for (; d + 16 <= n; d += 16) {
    v16 a, b;
    std::memcpy(&a, x + d, sizeof a);
    std::memcpy(&b, y + d, sizeof b);
    b += wv * a;
    std::memcpy(y + d, &b, sizeof b);
  }
  for (; d < n; ++d) y[d] += w * x[d];
}

// y += w[0] x[0] + w[1] x[1] + w[2] x[2] + w[3] x[3], summed in that order.
[[gnu::always_inline]] inline void axpy4(const float* w, const float* const* x, float* y, int64_t n) {
  const v16 w0 = v16{} + w[0], w1 = v16{} + w[1], w2 = v16{} + w[2], w3 = v16{} + w[3];
  int64_t d = 0;
  for (; d + 16 <= n; d += 16) {
    v16 a0, a1, a2, a3, b;
    std::memcpy(&a0, x[0] + d, sizeof b);
    std::memcpy(&a1, x[1] + d, sizeof b);
    std::memcpy(&a2, x[2] + d, sizeof b);
    std::memcpy(&a3, x[3] + d, sizeof b);
    std::memcpy(&b, y + d, sizeof b);
    b += w0 * a0;
    b += w1 * a1;
    b += w2 * a2;
    b += w3 * a3;
    std::memcpy(y + d, &b, sizeof b);
  }
  for (; d < n; ++d) y[d] += w[0] * x[0][d] + w[1] * x[1][d] + w[2] * x[2][d] + w[3] * x[3][d];
}

// Rows are fetched this far ahead: one task walks a short block, too short for the hardware
// prefetcher to ramp up on each of its streams.
constexpr int64_t kAhead = 6;

[[gnu::always_inline]] inline void prefetch_row(const std::byte* p, size_t bytes) {
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
}

// One task: the R = rep · L query rows of group g against positions [j0, j1).
__attribute__((target_clones("avx512f", "avx2", "default"))) void run_block(
    const Job& a, int64_t t, std::vector<float>& scores, std::vector<float>& tmp) {
  const int64_t c = t % a.blocks, bg = t / a.blocks;
  const int64_t b = bg / a.Hkv, g = bg % a.Hkv;
  const int64_t R = a.rep * a.L;
  const int64_t j0 = c * kBlock, j1 = std::min(a.S, j0 + kBlock), C = j1 - j0;
  // The r query heads of the group are adjacent, so their R rows are one contiguous block.
  const float* Q = a.q + (b * a.Hq + g * a.rep) * a.L * a.D;
  float* m = a.part + t * R * (a.Dv + 2);
  float* l = m + R;
  float* O = l + R;
  scores.resize(static_cast<size_t>(R * C));
  tmp.resize(static_cast<size_t>(4 * std::max(a.D, a.Dv)));
  const std::byte* K = a.k + static_cast<size_t>(b * a.kb + g * a.kh) * size_of(a.kt);
  const std::byte* V = a.v + static_cast<size_t>(b * a.vb + g * a.vh) * size_of(a.vt);
  constexpr float ninf = -std::numeric_limits<float>::infinity();
  const size_t kitem = size_of(a.kt), vitem = size_of(a.vt);
  for (int64_t j = j0; j < j1; ++j) {
    if (j + kAhead < j1) prefetch_row(K + static_cast<size_t>((j + kAhead) * a.ks) * kitem, a.D * kitem);
    const float* kr = row_f32(K, a.kt, j * a.ks, a.D, tmp.data());
    for (int64_t r = 0; r < R; ++r) {
      const bool hidden = a.causal && j > a.offset + r % a.L;
      scores[static_cast<size_t>(r * C + (j - j0))] = hidden ? ninf : dot(Q + r * a.D, kr, a.D) * a.scale;
    }
  }
  for (int64_t r = 0; r < R; ++r) {
    float* s = scores.data() + r * C;
    float mx = ninf;
    for (int64_t j = 0; j < C; ++j) mx = std::max(mx, s[j]);
    float total = 0;
    for (int64_t j = 0; j < C; ++j) {
      s[j] = mx == ninf ? 0.0f : std::exp(s[j] - mx);
      total += s[j];
    }
    m[r] = mx;
    l[r] = total;
  }
  std::fill(O, O + R * a.Dv, 0.0f);
  // Four value rows per pass over the output rows: a quarter of the loads and stores of O.
  int64_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const float* vr[4];
    for (int64_t u = 0; u < 4; ++u) {
      if (j + u + kAhead < j1) prefetch_row(V + static_cast<size_t>((j + u + kAhead) * a.vs) * vitem, a.Dv * vitem);
      vr[u] = row_f32(V, a.vt, (j + u) * a.vs, a.Dv, tmp.data() + u * a.Dv);
    }
    for (int64_t r = 0; r < R; ++r) {
      const float* w = scores.data() + r * C + (j - j0);
      axpy4(w, vr, O + r * a.Dv, a.Dv);
    }
  }
  for (; j < j1; ++j) {
    const float* vr = row_f32(V, a.vt, j * a.vs, a.Dv, tmp.data());
    for (int64_t r = 0; r < R; ++r) {
      const float w = scores[static_cast<size_t>(r * C + (j - j0))];
      if (w != 0.0f) axpy(w, vr, O + r * a.Dv, a.Dv);
    }
  }
}

// The blocks of one group merged in block order.
void merge_group(const Job& a, int64_t bg) {
  const int64_t b = bg / a.Hkv, g = bg % a.Hkv;
  const int64_t R = a.rep * a.L;
  float* out = a.out + (b * a.Hq + g * a.rep) * a.L * a.Dv;
  const float* first = a.part + bg * a.blocks * R * (a.Dv + 2);
  for (int64_t r = 0; r < R; ++r) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t c = 0; c < a.blocks; ++c) mx = std::max(mx, first[c * R * (a.Dv + 2) + r]);
    float* o = out + r * a.Dv;
    if (mx == -std::numeric_limits<float>::infinity()) {
      // No visible key: the softmax of an all −inf row.
      std::fill(o, o + a.Dv, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    std::fill(o, o + a.Dv, 0.0f);
    float total = 0;
    for (int64_t c = 0; c < a.blocks; ++c) {
      const float* m = first + c * R * (a.Dv + 2);
      if (m[r] == -std::numeric_limits<float>::infinity()) continue;
      const float w = std::exp(m[r] - mx);
      total += w * m[R + r];
      const float* acc = m + 2 * R + r * a.Dv;
      for (int64_t d = 0; d < a.Dv; ++d) o[d] += w * acc[d];
    }
    const float inv = 1.0f / total;
    for (int64_t d = 0; d < a.Dv; ++d) o[d] *= inv;
  }
}

bool readable(Dtype t) { return t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16; }

}  // namespace

Array decode_attention(const Array& q, const Array& keys, const Array& values, float scale,
                       std::optional<int64_t> causal_offset) {
  VEK_ARRAY_PASS_ERRORS(&q, &keys, &values);
  constexpr std::string_view op = "decode_attention";
  if (q.ndim() != 4) return Array::failed(err::rank(op, "queries", 4, q.ndim()));
  if (keys.ndim() != 4) return Array::failed(err::rank(op, "keys", 4, keys.ndim()));
  if (values.ndim() != 4) return Array::failed(err::rank(op, "values", 4, values.ndim()));
  const Shape& qs = q.shape();
  const Shape& ks = keys.shape();
  const Shape& vs = values.shape();
  const int64_t B = qs[0], Hq = qs[1], L = qs[2], D = qs[3];
  const int64_t Hkv = ks[1], S = ks[2], Dv = vs[3];
  if (ks[0] != B || vs[0] != B || vs[1] != Hkv || vs[2] != S || ks[3] != D) {
    return Array::failed(err::make(op, fmt::format("queries {}, keys {} and values {} do not fit together",
                                                   shape_text(qs), shape_text(ks), shape_text(vs))));
  }
  if (Hkv == 0 || Hq % Hkv != 0) {
    return Array::failed(err::make(op, fmt::format("{} query heads cannot share {} key heads", Hq, Hkv)));
  }
  Dtype t = promote_types(promote_types(q.dtype(), keys.dtype()), values.dtype());
  if (!is_floating(t)) return Array::failed(err::dtype(op, t));
  // The cache is read where it lies; only a layout the kernel cannot walk is copied.
  auto walkable = [](const Array& a) {
    return readable(a.dtype()) && (a.dim(3) <= 1 || a.strides()[3] == 1);
  };
  Array k = walkable(keys) ? keys : contiguous(astype(keys, Dtype::float32));
  Array v = walkable(values) ? values : contiguous(astype(values, Dtype::float32));
  Array qf = contiguous(astype(q, Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&qf, &k, &v);
  Array out = Array::allocate(Dtype::float32, {B, Hq, L, Dv});
  if (!out.ok()) return out;
  if (out.size() == 0) return astype(out, t);
  if (S == 0) {
    std::fill_n(out.mutable_data<float>(), out.size(), std::numeric_limits<float>::quiet_NaN());
    return astype(out, t);
  }
  Job a{};
  a.q = qf.data<float>();
  a.k = static_cast<const std::byte*>(k.raw());
  a.v = static_cast<const std::byte*>(v.raw());
  a.kt = k.dtype();
  a.vt = v.dtype();
  a.kb = k.strides()[0], a.kh = k.strides()[1], a.ks = k.strides()[2];
  a.vb = v.strides()[0], a.vh = v.strides()[1], a.vs = v.strides()[2];
  a.B = B, a.Hq = Hq, a.Hkv = Hkv, a.L = L, a.S = S, a.D = D, a.Dv = Dv, a.rep = Hq / Hkv;
  a.scale = scale;
  a.causal = causal_offset.has_value();
  a.offset = causal_offset.value_or(0);
  a.blocks = (S + kBlock - 1) / kBlock;
  const int64_t R = a.rep * L;
  const int64_t tasks = B * Hkv * a.blocks;
  std::vector<float> part(static_cast<size_t>(tasks * R * (Dv + 2)));
  a.part = part.data();
  a.out = out.mutable_data<float>();
  cpu::parallel_for(tasks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> scores, tmp;
    for (int64_t t = t0; t < t1; ++t) run_block(a, t, scores, tmp);
  });
  // The merge is a few thousand multiply-adds: cheaper here than another round on the pool.
  for (int64_t g = 0; g < B * Hkv; ++g) merge_group(a, g);
  return astype(out, t);
}

}  // namespace vek::array
