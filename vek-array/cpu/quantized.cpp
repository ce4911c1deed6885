// Quantized products: the portable kernels, and the tiled dequantize-and-multiply path; the
// few-row product and the dequantization run at the active instruction-set level.
#include "vek-array/cpu/quantized.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/detail/buffer_cache.hpp"

namespace vek::array::cpu {
namespace {

inline float load_scale(const void* p, Dtype t, int64_t i) {
  switch (t) {
    case Dtype::bfloat16: return bfloat16_t::to_float(static_cast<const uint16_t*>(p)[i]);
    case Dtype::float16: return float16_t::to_float(static_cast<const uint16_t*>(p)[i]);
    default: return static_cast<const float*>(p)[i];
  }
}

// The codes of one group (starting at element e0, a multiple of 32) as floats.
template <int BITS>
inline void unpack_group(const uint32_t* row, int64_t e0, int group, float* q) {
  constexpr uint32_t mask = (1u << BITS) - 1;
  if constexpr (32 % BITS == 0) {
    constexpr int per = 32 / BITS;
    const uint32_t* w = row + e0 / per;
    for (int j = 0; j < group / per; ++j) {
      uint32_t v = w[j];
      for (int t = 0; t < per; ++t) q[j * per + t] = static_cast<float>((v >> (t * BITS)) & mask);
    }
  } else {
    // A bit stream whose elements may straddle two words; 32 elements fill BITS whole words.
    const uint32_t* w = row + e0 / 32 * BITS;
    for (int i = 0; i < group; ++i) {
      const int64_t p = static_cast<int64_t>(i) * BITS;
      const int64_t wi = p / 32;
      const int off = static_cast<int>(p % 32);
      uint32_t v = w[wi] >> off;
      if (off + BITS > 32) v |= w[wi + 1] << (32 - off);
      q[i] = static_cast<float>(v & mask);
    }
  }
}

template <int BITS>
void dequantize_rows_t(const QMatrix& W, int64_t r0, int64_t n, float* out) {
  std::vector<float> q(static_cast<size_t>(W.group));
  const int64_t groups = W.k / W.group;
  for (int64_t r = 0; r < n; ++r) {
    const uint32_t* row = W.w + (r0 + r) * W.w_stride;
    float* o = out + r * W.k;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(W.scales, W.sdtype, (r0 + r) * W.s_stride + g);
      const float b = load_scale(W.biases, W.sdtype, (r0 + r) * W.s_stride + g);
      unpack_group<BITS>(row, g * W.group, W.group, q.data());
      for (int i = 0; i < W.group; ++i) o[g * W.group + i] = s * q[i] + b;
    }
  }
}

// y[m, r] for rows [r0, r1): exact float arithmetic, sum_g s_g * (x_g . q_g) + b_g * sum(x_g).
template <int BITS>
void qmv_portable_t(const float* x, int64_t m, const QMatrix& W, float* out, int64_t r0, int64_t r1,
                    const std::vector<float>& xsum) {
  const int64_t groups = W.k / W.group;
  std::vector<float> q(static_cast<size_t>(W.group));
  for (int64_t r = r0; r < r1; ++r) {
    const uint32_t* row = W.w + r * W.w_stride;
    for (int64_t mi = 0; mi < m; ++mi) out[mi * W.rows + r] = 0.0f;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(W.scales, W.sdtype, r * W.s_stride + g);
      const float b = load_scale(W.biases, W.sdtype, r * W.s_stride + g);
      unpack_group<BITS>(row, g * W.group, W.group, q.data());
      for (int64_t mi = 0; mi < m; ++mi) {
        const float* xg = x + mi * W.k + g * W.group;
        float dot = 0;
        for (int i = 0; i < W.group; ++i) dot += xg[i] * q[i];
        out[mi * W.rows + r] += s * dot + b * xsum[mi * groups + g];
      }
    }
  }
}

// Rows of W per chunk: about 64 KiB of codes, from the shape alone.
int64_t row_grain(const QMatrix& W) {
  const int64_t row_bytes = std::max<int64_t>(1, W.k * W.bits / 8);
  return std::max<int64_t>(8, (64 << 10) / row_bytes);
}

// Rows of W dequantized per tile of the OpenBLAS path.
int64_t tile_rows(int64_t k) { return std::max<int64_t>(16, std::min<int64_t>(512, (1 << 20) / std::max<int64_t>(k, 1))); }

// The same for a product of W.rows outputs with m rows of x, cut into at least 16 tiles where
// there are rows enough, so a narrow product still gives every thread work. OpenBLAS packs all
// of x again for every tile: with many rows of x, tiles grow (to at most 16 per product) so x
// is packed fewer times, each tile's floats staying within 16 MiB.
int64_t tile_rows(int64_t k, int64_t rows, int64_t m) {
  const int64_t sixteenth = std::max<int64_t>(16, ((rows + 15) / 16 + 15) / 16 * 16);
  const int64_t most = m >= 512 ? std::max<int64_t>(16, (int64_t{4} << 20) / std::max<int64_t>(k, 1)) : tile_rows(k);
  return std::min(most, sixteenth);
}

// The portable product of one matrix.
void qmv_one(const float* x, int64_t m, const QMatrix& W, const QOut& out) {
  const int64_t groups = W.k / W.group;
  std::vector<float> xsum(static_cast<size_t>(m * groups), 0.0f);
  for (int64_t mi = 0; mi < m; ++mi) {
    for (int64_t g = 0; g < groups; ++g) {
      float s = 0;
      for (int i = 0; i < W.group; ++i) s += x[mi * W.k + g * W.group + i];
      xsum[mi * groups + g] = s;
    }
  }
  by_bits(W.bits, [&]<int B>() {
    parallel_for(W.rows, row_grain(W), [&](int64_t r0, int64_t r1) {
      qmv_portable_t<B>(x, m, W, out.values, r0, r1, xsum);
      finish_rows(out, m, W.rows, r0, r1);
    });
  });
}

}  // namespace

QmvTasks::QmvTasks(std::span<const QMatrix> Ws) : rows_(Ws.size()), grain_(Ws.size()), first_(Ws.size() + 1, 0) {
  if (!Ws.empty()) parts_ = std::max<int64_t>(1, Ws[0].row_parts);
  for (const QMatrix& W : Ws)
    if (W.row_parts != parts_ || W.rows % parts_ != 0) parts_ = 1;
  for (size_t i = 0; i < Ws.size(); ++i) {
    const int64_t row_bytes = std::max<int64_t>(1, Ws[i].k * Ws[i].bits / 8);
    rows_[i] = Ws[i].rows / parts_;
    grain_[i] = std::max<int64_t>(8, std::min<int64_t>((256 << 10) / row_bytes, (Ws[i].rows + 31) / 32));
    first_[i + 1] = first_[i] + (rows_[i] + grain_[i] - 1) / grain_[i];
  }
}

void warm_qmv_share(std::span<const QMatrix> Ws, int64_t part, int64_t parts, const TrailStop& stop) {
  const QmvTasks tasks(Ws);
  uint8_t sink = 0;
  for (int64_t t = tasks.count() * part / parts; t < tasks.count() * (part + 1) / parts; ++t) {
    const auto [i, r0, r1] = tasks[t];
    const QMatrix& W = Ws[i];
    const size_t scale_bytes = size_of(W.sdtype);
    const std::byte* runs[3][2] = {
        {reinterpret_cast<const std::byte*>(W.w + r0 * W.w_stride), reinterpret_cast<const std::byte*>(W.w + r1 * W.w_stride)},
        {static_cast<const std::byte*>(W.scales) + r0 * W.s_stride * scale_bytes,
         static_cast<const std::byte*>(W.scales) + r1 * W.s_stride * scale_bytes},
        {static_cast<const std::byte*>(W.biases) + r0 * W.s_stride * scale_bytes,
         static_cast<const std::byte*>(W.biases) + r1 * W.s_stride * scale_bytes}};
    for (const auto& run : runs) {
      // A load per line, not a prefetch: the core then keeps as many misses in flight as it can.
      int64_t lines = 0;
      for (const std::byte* p = run[0]; p < run[1]; p += 64) {
        sink ^= *reinterpret_cast<const volatile uint8_t*>(p);
        if (++lines % 64 == 0 && stop()) return;
      }
    }
    if (stop()) return;
  }
  asm volatile("" : : "r"(sink));
}

void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out) { kernels().dequantize_rows(W, r0, n, out); }

namespace portable {

void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out) {
  by_bits(W.bits, [&]<int B>() { dequantize_rows_t<B>(W, r0, n, out); });
}

void qmv(const float* x, int64_t m, std::span<const QMatrix> Ws, std::span<const QOut> outs) {
  for (size_t i = 0; i < Ws.size(); ++i) qmv_one(x, m, Ws[i], outs[i]);
}

}  // namespace portable

namespace {
// x @ W^T for more than kQmvMaxRows rows of x, into float32 only.
void qmm_rows(const float* x, int64_t m, std::span<const QMatrix> Ws, std::span<float* const> outs, bool int8_rows);
}  // namespace

namespace {

// Rows [r0, r1) of o's m rows of `rows` values into its cast, when it has one.
void cast_rows(const QOut& o, int64_t m, int64_t rows, int64_t r0, int64_t r1) {
  if (o.cast == nullptr || r1 <= r0) return;
  const Kernels& k = kernels();
  const size_t width = size_of(o.cast_to);
  for (int64_t mi = 0; mi < m; ++mi) {
    const float* src = o.values + mi * rows + r0;
    std::byte* dst = static_cast<std::byte*>(o.cast) + static_cast<size_t>(mi * rows + r0) * width;
    k.convert(src, Dtype::float32, dst, o.cast_to, r1 - r0);  // every level has both half types
  }
}

// Values rounded to the gate's and the heads' dtypes at a time: a head at most.
constexpr int64_t kRoundChunk = QHeadSteps::kMaxWidth;

// n <= kRoundChunk float32 values rounded to t and back (in place); nothing for float32.
void round_to(float* v, int64_t n, Dtype t, const Kernels& k) {
  if (t == Dtype::float32) return;
  uint16_t half[kRoundChunk];
  k.convert(v, Dtype::float32, half, t, n);
  k.convert(half, t, v, Dtype::float32, n);
}

// n <= kRoundChunk float32 values (rounded to t already) stored as t.
void store_as(const float* v, int64_t n, Dtype t, void* out, const Kernels& k) {
  if (t == Dtype::float32) {
    std::copy_n(v, n, static_cast<float*>(out));
  } else {
    k.convert(v, Dtype::float32, out, t, n);
  }
}

void check_result_dtype(const char* what, Dtype t) {
  if (t != Dtype::float32 && t != Dtype::bfloat16 && t != Dtype::float16)
    throw std::logic_error(std::string(what) + " cannot give " + std::string(dtype_name(t)));
}

}  // namespace

void finish_rows(const QOut& o, int64_t m, int64_t rows, int64_t r0, int64_t r1) {
  cast_rows(o, m, rows, r0, r1);
  if (o.then != nullptr) o.then->rows_done(r0, r1);
}

QGate::QGate(const float* a, const float* b, int64_t m, int64_t rows, void* out, Dtype dtype)
    : a_(a), b_(b), m_(m), rows_(rows), out_(out), dtype_(dtype),
      sides_(std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(rows / 8 + 1))) {
  check_result_dtype("a gate", dtype);
}

void QGate::rows_done(int64_t r0, int64_t r1) {
  // The second side's thread combines; the release of the first side's values pairs with the
  // acquire here.
  if (sides_[static_cast<size_t>(r0 / 8)].fetch_add(1, std::memory_order_acq_rel) == 1) combine(r0, r1);
}

void QGate::combine(int64_t r0, int64_t r1) const {
  const Kernels& k = kernels();
  const size_t width = size_of(dtype_);
  float a[kRoundChunk], s[kRoundChunk], b[kRoundChunk];
  for (int64_t mi = 0; mi < m_; ++mi) {
    for (int64_t c = r0; c < r1; c += kRoundChunk) {
      const int64_t n = std::min<int64_t>(kRoundChunk, r1 - c), at = mi * rows_ + c;
      std::copy_n(a_ + at, n, a);
      std::copy_n(b_ + at, n, b);
      // Each side as its product gives it, silu(a) as silu gives it, then the product.
      round_to(a, n, dtype_, k);
      round_to(b, n, dtype_, k);
      k.sigmoid_row(a, n, s);
      for (int64_t j = 0; j < n; ++j) s[j] *= a[j];
      round_to(s, n, dtype_, k);
      for (int64_t j = 0; j < n; ++j) s[j] *= b[j];
      store_as(s, n, dtype_, static_cast<std::byte*>(out_) + static_cast<size_t>(at) * width, k);
    }
  }
}

QHeads::QHeads(const float* values, int64_t m, int64_t rows, void* out, const QHeadSteps& steps)
    : values_(values), m_(m), rows_(rows), out_(out), steps_(steps) {
  check_result_dtype("heads", steps.dtype);
  if (steps.width <= 0 || steps.width > QHeadSteps::kMaxWidth || rows % steps.width != 0 || 2 * steps.half > steps.width ||
      steps.positions <= 0)
    throw std::logic_error("heads of " + std::to_string(steps.width) + " values do not fit " + std::to_string(rows) + " rows");
  computed_ = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(rows / steps.width));
}

void QHeads::rows_done(int64_t r0, int64_t r1) {
  const int64_t w = steps_.width;
  for (int64_t h = r0 / w; h * w < r1; ++h) {
    const auto here = static_cast<int32_t>(std::min(r1, (h + 1) * w) - std::max(r0, h * w));
    // The thread that computes a head's last rows finishes it, as for the gate.
    if (computed_[static_cast<size_t>(h)].fetch_add(here, std::memory_order_acq_rel) + here == w) finish(h);
  }
}

QHeadGroups::QHeadGroups(int64_t groups, int32_t heads, Then then, const void* ctx)
    : then_(then), ctx_(ctx), heads_(heads), finished_(std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(groups))) {}

void QHeadGroups::head_done(int64_t group) {
  // Release and acquire: the thread that runs the group sees every head's stores.
  if (finished_[static_cast<size_t>(group)].fetch_add(1, std::memory_order_acq_rel) + 1 == heads_) then_(ctx_, group);
}

void QHeads::finish(int64_t head) const {
  const Kernels& k = kernels();
  const QHeadSteps& st = steps_;
  const int64_t w = st.width;
  float v[kRoundChunk];
  for (int64_t mi = 0; mi < m_; ++mi) {
    const int64_t at = mi * rows_ + head * w, b = mi / st.positions, l = mi % st.positions;
    std::copy_n(values_ + at, w, v);
    round_to(v, w, st.dtype, k);
    if (st.normalise) {
      k.norm_row(v, w, st.norm_weight, nullptr, st.eps, false, v);
      round_to(v, w, st.dtype, k);
    }
    if (st.half > 0) {
      k.rope_row(v, st.cos + l * st.half, st.sin + l * st.half, st.half, st.traditional, v);
      round_to(v, w, st.dtype, k);
    }
    const size_t item = size_of(st.dtype);
    store_as(v, w, st.dtype, static_cast<std::byte*>(out_) + static_cast<size_t>(at) * item, k);
    if (st.into != nullptr) {
      const int64_t to = b * st.into_b + head * st.into_h + l * st.into_l;
      store_as(v, w, st.dtype, static_cast<std::byte*>(st.into) + to * static_cast<int64_t>(item), k);
    }
  }
  if (st.groups != nullptr) st.groups->head_done(head / st.heads_per_group);
}

void qmm_t(const float* x, int64_t m, const QMatrix& W, float* out, bool int8_rows) {
  float* const outs[1] = {out};
  qmm_t(x, m, std::span<const QMatrix>(&W, 1), outs, int8_rows);
}

void qmm_t(const float* x, int64_t m, std::span<const QMatrix> Ws, std::span<float* const> outs, bool int8_rows) {
  std::vector<QOut> plain;
  plain.reserve(outs.size());
  for (float* o : outs) plain.push_back({o});
  qmm_t(x, m, Ws, plain, int8_rows);
}

void qmm_t(const float* x, int64_t m, std::span<const QMatrix> Ws, std::span<const QOut> outs, bool int8_rows) {
  if (m == 0 || Ws.empty()) return;
  // Checked here, on the calling thread: the kernel threads cast without asking.
  for (const QOut& o : outs) {
    if (o.cast != nullptr && o.cast_to != Dtype::bfloat16 && o.cast_to != Dtype::float16)
      throw std::logic_error("a product's results cannot be cast to " + std::string(dtype_name(o.cast_to)));
    if (o.then != nullptr && m > kQmvMaxRows) throw std::logic_error("only a few-row product has finishing steps");
  }
  if (m <= kQmvMaxRows) {
    kernels().qmv(x, m, Ws, outs);
    return;
  }
  std::vector<float*> values;
  values.reserve(outs.size());
  for (const QOut& o : outs) values.push_back(o.values);
  qmm_rows(x, m, Ws, values, int8_rows);
  // The many-row products cast afterwards, a pass over the pool each.
  for (size_t i = 0; i < Ws.size(); ++i) {
    const QOut& o = outs[i];
    if (o.cast == nullptr) continue;
    const int64_t rows = Ws[i].rows;
    const size_t row_bytes = static_cast<size_t>(rows) * size_of(o.cast_to);
    parallel_for(m, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, rows)), [&](int64_t a, int64_t b) {
      const QOut part{o.values + a * rows, static_cast<std::byte*>(o.cast) + static_cast<size_t>(a) * row_bytes, o.cast_to};
      cast_rows(part, b - a, rows, 0, rows);
    });
  }
}

namespace {

void qmm_rows(const float* x, int64_t m, std::span<const QMatrix> Ws, std::span<float* const> outs, bool int8_rows) {
  const Kernels& k = kernels();
  if (int8_rows && k.qmm != nullptr && k.qmm(x, m, Ws, outs)) return;
  // Otherwise dequantize bounded tiles of each W and multiply them on OpenBLAS; tile t of the
  // job is tile t - first[i] of matrix i.
  const int64_t K = Ws[0].k;
  std::vector<int64_t> tr(Ws.size()), first(Ws.size() + 1, 0);
  for (size_t i = 0; i < Ws.size(); ++i) {
    tr[i] = tile_rows(K, Ws[i].rows, m);
    first[i + 1] = first[i] + (Ws[i].rows + tr[i] - 1) / tr[i];
  }
  const int64_t most = *std::max_element(tr.begin(), tr.end());
  parallel_for(first.back(), 1, [&](int64_t t0, int64_t t1) {
    // Every element is written before it is read: uninitialised, and from the array layer's
    // buffers, so a tile neither clears nor faults in megabytes of fresh memory.
    const std::shared_ptr<void> memory = allocate_buffer(static_cast<size_t>(most * K) * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    float* const buf = static_cast<float*>(memory.get());
    for (int64_t t = t0; t < t1; ++t) {
      size_t i = 0;
      while (t >= first[i + 1]) ++i;
      const QMatrix& W = Ws[i];
      const int64_t r0 = (t - first[i]) * tr[i], n = std::min(tr[i], W.rows - r0);
      k.dequantize_rows(W, r0, n, buf);
      sgemm_serial(MatRef{x, m, K, K, 1}, MatRef{buf, K, n, 1, K}, outs[i] + r0, W.rows, 1.0f, 0.0f);
    }
  });
}

}  // namespace

void qmm_n(const float* x, int64_t m, const QMatrix& W, float* out) {
  const int64_t K = W.rows, N = W.k;
  if (m == 0 || N == 0) return;
  if (K == 0) {
    std::memset(out, 0, static_cast<size_t>(m * N) * sizeof(float));
    return;
  }
  const int64_t tk = tile_rows(N);
  std::vector<float> buf(static_cast<size_t>(tk * N));
  for (int64_t k0 = 0; k0 < K; k0 += tk) {
    const int64_t n = std::min(tk, K - k0);
    parallel_for(n, 8, [&](int64_t a, int64_t b) { dequantize_rows(W, k0 + a, b - a, buf.data() + a * N); });
    sgemm(MatRef{x + k0, m, n, K, 1}, MatRef{buf.data(), n, N, N, 1}, out, N, 1.0f, k0 == 0 ? 0.0f : 1.0f);
  }
}

}  // namespace vek::array::cpu
