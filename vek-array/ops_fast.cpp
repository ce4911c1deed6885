// The fused layers: rms and layer norm, rotary embedding, scaled dot-product attention and
// decode attention over a cache.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "vek-array/cpu/detail/attention.hpp"
#include "vek-array/cpu/detail/decode_attention.hpp"
#include "vek-array/cpu/detail/dispatch.hpp"
#include "vek-array/cpu/detail/iterate.hpp"
#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// A 1-D parameter of length d as float32 values (null when absent), or an error text. Norm
// parameters are read on every call: a float32 one is read where it lies, any other converts
// into `scratch`, which the caller keeps between calls so that no call allocates or clears one.
std::optional<Error> vector_param(std::string_view op, std::string_view what, const std::optional<Array>& p,
                                  int64_t d, std::vector<float>& scratch, const float*& out) {
  out = nullptr;
  if (!p) return std::nullopt;
  if (!p->ok()) return p->error();
  if (p->ndim() != 1 || p->shape()[0] != d) {
    return err::make(op, fmt::format("{} must have shape ({},), got {}", what, d, shape_text(p->shape())));
  }
  // A packed float32 parameter is handed out as a pointer into its own buffer and scratch stays
  // untouched, so the array behind p must outlive every use of out.
  if (p->dtype() == Dtype::float32 && p->is_row_contiguous()) {
    out = p->data<float>();
    return std::nullopt;
  }
  // The buffer grows but does not shrink: after a parameter of length 4096, one of length 1024
  // fills the first 1024 entries and leaves old values behind them. Readers must stop at d.
  if (scratch.size() < static_cast<size_t>(d)) scratch.resize(static_cast<size_t>(d));
  // The converter takes d packed elements, so contiguity is tested before it is called. A strided
  // parameter, or a type the converter declines, takes the slower route through astype and a fresh
  // vector.
  if (!p->is_row_contiguous() || !cpu::kernels().convert(p->raw(), p->dtype(), scratch.data(), Dtype::float32, d)) {
    auto v = astype(*p, Dtype::float32).to_vector<float>();
    if (!v) return v.error();
    scratch = std::move(*v);
  }
  // Taken last, because both the resize and the move above can change where scratch keeps its
  // data.
  out = scratch.data();
  return std::nullopt;
}

// Runs row(x_row, stride, out_row) over every row of the last axis, in parallel.
template <class T, class Row>
void for_rows(const Array& x, T* out, Row row) {
  // The offsets count elements from src, one for each row, so x may be a strided or broadcast
  // view. The output side has no such table: row r is written at out + r * d, which requires out
  // to be packed in row-major order.
  std::vector<int64_t> rows = cpu::row_offsets(x.shape(), x.strides());
  const int64_t d = x.shape().back();
  const int64_t st = x.strides().back();
  const T* src = x.data<T>();
  auto body = [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) row(r, src + rows[r], st, out + r * d);
  };
  int64_t n = static_cast<int64_t>(rows.size());
  if (n * d >= (1 << 16)) {
    // Work below 65536 elements stays on the calling thread. Above that a chunk holds about 16384
    // elements: with d = 1024 it is 16 rows, and with d over 16384 the quotient is 0 and is lifted
    // to 1.
    cpu::parallel_for(n, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, d)), body);
  } else {
    body(0, n);
  }
}

// For contiguous rows of a half type: fn(rows, r0, r1) over blocks of rows [r0, r1) copied into
// float32 (and written back after), a block a call to the converter rather than a row. Heads of a
// decode step are many short rows, where a conversion per row costs more than the row's work.
template <class T, class Fn>
void for_float_row_blocks(const T* src, T* dst, int64_t n, int64_t d, Fn fn) {
  const cpu::Kernels& k = cpu::kernels();
  auto body = [&](int64_t b, int64_t e) {
    // Declared inside the body so that each pool thread has its own buffer. It keeps its capacity
    // between blocks, which spares an allocation per block.
    thread_local std::vector<float> rows;
    const int64_t count = (e - b) * d;
    rows.resize(static_cast<size_t>(count));
    if (!k.convert(src + b * d, dtype_of<T>, rows.data(), Dtype::float32, count)) {
      for (int64_t i = 0; i < count; ++i) rows[static_cast<size_t>(i)] = cpu::load(src[b * d + i]);
    }
    // The buffer starts at row b, not at row 0: for the block [16, 32) row 16 lies at rows + 0.
    // Callbacks must subtract b when they address the buffer, and use the absolute row number for
    // anything that depends on position.
    fn(rows.data(), b, e);
    if (!k.convert(rows.data(), Dtype::float32, dst + b * d, dtype_of<T>, count)) {
      for (int64_t i = 0; i < count; ++i) dst[b * d + i] = cpu::convert<T>(rows[static_cast<size_t>(i)]);
    }
  };
  // The same cut into chunks as for_rows.
  if (n * d >= (1 << 16)) {
    cpu::parallel_for(n, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, d)), body);
  } else {
    body(0, n);
  }
}

// Common path of rms_norm and layer_norm, which differ in centre and bias. Arithmetic is done row
// by row in float32 by norm_row, and the result is rounded to the type promoted from x, weight and
// bias.
Array norm(std::string_view op, const Array& x, const std::optional<Array>& weight,
           const std::optional<Array>& bias, float eps, bool centre) {
  VEK_ARRAY_PASS_ERRORS(&x);
  if (x.ndim() == 0) return Array::failed(err::make(op, "the input must have at least one dimension"));
  if (!is_floating(x.dtype())) return Array::failed(err::dtype(op, x.dtype()));
  const int64_t d = x.shape().back();
  // Two buffers, since wp and bp can both point into scratch at the same time. The lambdas below
  // must use those pointers and not w or bv: a thread_local is not captured, so a pool thread
  // naming w would see its own vector instead of the one filled here.
  thread_local std::vector<float> w, bv;
  const float* wp = nullptr;
  const float* bp = nullptr;
  if (auto e = vector_param(op, "the weight", weight, d, w, wp)) return Array::failed(*e);
  if (auto e = vector_param(op, "the bias", bias, d, bv, bp)) return Array::failed(*e);
  Dtype t = x.dtype();
  if (weight) t = promote_types(t, weight->dtype());
  if (bias) t = promote_types(t, bias->dtype());
  if (!is_floating(t)) return Array::failed(err::dtype(op, t));
  Array xin = astype(x, t);
  Array out = Array::allocate(t, x.shape());
  if (!out.ok()) return out;
  const cpu::Kernels& k = cpu::kernels();
  cpu::dispatch_float(t, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, float>) {
      // The d > 0 test protects the division that counts the rows. A half-type input that fails
      // either test goes on to for_rows, which copes with strides and with empty rows.
      if (xin.is_row_contiguous() && d > 0) {
        return for_float_row_blocks<T>(xin.data<T>(), out.mutable_data<T>(), xin.size() / d, d,
                                       [&](float* rows, int64_t b, int64_t e) {
                                         for (int64_t r = 0; r < e - b; ++r)
                                           k.norm_row(rows + r * d, d, wp, bp, eps, centre, rows + r * d);
                                       });
      }
    }
    for_rows<T>(xin, out.mutable_data<T>(), [&](int64_t, const T* p, int64_t st, T* q) {
      if constexpr (std::is_same_v<T, float>) {
        // A packed float32 row needs no copy and is normalised straight from input to output. A
        // row with gaps falls through to be gathered first, because norm_row is given no stride.
        if (st == 1) return k.norm_row(p, d, wp, bp, eps, centre, q);
      }
      // Other rows go through a float32 copy.
      thread_local std::vector<float> row;
      row.resize(static_cast<size_t>(d));
      // The converter is given no stride either, so it may be used on packed rows alone; otherwise
      // the elements are loaded one at a time, st apart.
      if (!(st == 1 && k.convert(p, dtype_of<T>, row.data(), Dtype::float32, d))) {
        for (int64_t i = 0; i < d; ++i) row[static_cast<size_t>(i)] = cpu::load(p[i * st]);
      }
      k.norm_row(row.data(), d, wp, bp, eps, centre, row.data());
      if (!k.convert(row.data(), Dtype::float32, q, dtype_of<T>, d)) {
        for (int64_t i = 0; i < d; ++i) q[i] = cpu::convert<T>(row[static_cast<size_t>(i)]);
      }
    });
  });
  return out;
}

}  // namespace

namespace detail {

// Entry p * half + i holds the cosine or sine of (offset + p) * scale * base^(-i / half). With
// half = 2 and base = 10000 the frequencies are 1 and 0.01, so position 3 at scale 1 gives the
// angles 3 and 0.03.
void fill_rope_table(RopeTable& t, int64_t L, int64_t half, float base, float scale, int64_t offset) {
  t.L = -1;  // unusable until filled
  std::vector<float> inv_freq(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i) {
    inv_freq[i] = static_cast<float>(std::exp(-static_cast<double>(i) / static_cast<double>(half) *
                                              std::log(static_cast<double>(base))));
  }
  t.cos.resize(static_cast<size_t>(L * half));
  t.sin.resize(static_cast<size_t>(L * half));
  auto fill = [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const float pos = static_cast<float>(offset + p) * scale;
      for (int64_t i = 0; i < half; ++i) {
        const float theta = pos * inv_freq[static_cast<size_t>(i)];
        t.cos[static_cast<size_t>(p * half + i)] = std::cos(theta);
        t.sin[static_cast<size_t>(p * half + i)] = std::sin(theta);
      }
    }
  };
  if (L * half >= (1 << 14)) {
    // Reaching this branch implies half > 0, so the division is sound. With half = 64 it starts at
    // L = 256 and hands out 64 positions a chunk.
    cpu::parallel_for(L, std::max<int64_t>(1, (1 << 12) / half), fill);
  } else {
    fill(0, L);
  }
  // The key is written after both tables are complete. Together with the L = -1 at the top this
  // means that a key which matches in rope_table belongs to finished contents, even if an
  // allocation threw in between.
  t.L = L, t.half = half, t.offset = offset, t.base = base, t.scale = scale;
}

namespace {

// Tables up to this many entries are kept per thread for the next call: a decoding step asks
// for the same one for queries and keys in every layer.
constexpr int64_t kKeptRopeTable = int64_t{1} << 16;

}  // namespace

// The result refers either to the calling thread's kept table or to the caller's fresh one. A
// reference to the kept table holds good until this thread asks for a table with other arguments,
// which overwrites it in place.
const RopeTable& rope_table(int64_t L, int64_t half, float base, float scale, int64_t offset, RopeTable& fresh) {
  thread_local RopeTable kept;
  // The limit counts entries of one table, L * half: 2048 positions with half = 32 make exactly
  // 65536 and are kept, while 2049 positions go to fresh and are freed with it.
  RopeTable& t = L * half <= kKeptRopeTable ? kept : fresh;
  // All five arguments form the key, and the floats are compared exactly. When offset moves on,
  // the first call refills the table and later calls with the same arguments reuse it.
  if (t.L != L || t.half != half || t.offset != offset || t.base != base || t.scale != scale) {
    fill_rope_table(t, L, half, base, scale, offset);
  }
  return t;
}

}  // namespace detail

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  return norm("rms_norm", x, weight, std::nullopt, eps, false);
}

Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  return norm("layer_norm", x, weight, bias, eps, true);
}

// Returns a + b and its rms norm. The fused path handles both a row at a time, so each sum is
// normalised while it is still at hand; inputs that do not qualify go through add and rms_norm,
// and both paths must agree in type and rounding.
std::pair<Array, Array> add_rms_norm(const Array& a, const Array& b, const std::optional<Array>& weight, float eps) {
  const Dtype t = a.dtype();
  // Equal shapes rule out broadcasting, and contiguity lets row r be found at r * d. A last axis
  // above 0 protects the divisions below. The weight must not promote t: a float32 weight on
  // float16 inputs would make rms_norm return float32, which this path cannot produce.
  const bool one_pass = a.ok() && b.ok() && a.ndim() >= 1 && a.shape() == b.shape() && b.dtype() == t &&
                        (t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16) && a.is_row_contiguous() &&
                        b.is_row_contiguous() && a.shape().back() > 0 &&
                        (!weight || (weight->ok() && promote_types(t, weight->dtype()) == t));
  thread_local std::vector<float> w;
  const float* wp = nullptr;
  // An error from vector_param is not returned here. It selects the fallback, where rms_norm meets
  // the same weight and reports the error in the second result, while the first still carries the
  // sum. The short circuit keeps vector_param from running on inputs that failed the tests.
  if (!one_pass || vector_param("rms_norm", "the weight", weight, a.shape().back(), w, wp)) {
    Array sum = add(a, b);
    return {sum, rms_norm(sum, weight, eps)};
  }
  Array sum = Array::allocate(t, a.shape());
  Array out = Array::allocate(t, a.shape());
  if (!sum.ok()) return {sum, sum};
  if (!out.ok()) return {out, out};
  const cpu::Kernels& k = cpu::kernels();
  const int64_t d = a.shape().back(), n = a.size() / d;
  const size_t item = size_of(t);
  const auto* pa = static_cast<const std::byte*>(a.raw());
  const auto* pb = static_cast<const std::byte*>(b.raw());
  auto* psum = static_cast<std::byte*>(sum.mutable_raw());
  auto* pout = static_cast<std::byte*>(out.mutable_raw());
  auto rows = [&](int64_t r0, int64_t r1) {
    if (t == Dtype::float32) {
      // The sum goes straight into its result and is normalised from there.
      for (int64_t r = r0; r < r1; ++r) {
        const float* x = reinterpret_cast<const float*>(pa) + r * d;
        const float* y = reinterpret_cast<const float*>(pb) + r * d;
        float* s = reinterpret_cast<float*>(psum) + r * d;
        for (int64_t i = 0; i < d; ++i) s[i] = x[i] + y[i];
        k.norm_row(s, d, wp, nullptr, eps, false, reinterpret_cast<float*>(pout) + r * d);
      }
      return;
    }
    // These are thread_local within the lambda, so each pool thread has its own pair. The weight
    // is the opposite case: it was prepared once by the calling thread and reaches the workers
    // through wp.
    thread_local std::vector<float> x, y;
    x.resize(static_cast<size_t>(d));
    y.resize(static_cast<size_t>(d));
    for (int64_t r = r0; r < r1; ++r) {
      const size_t at = static_cast<size_t>(r * d) * item;
      // Each result rounded to t as add and rms_norm round theirs.
      auto put = [&](float* v, std::byte* dst) {
        std::byte* p = dst + at;
        k.convert(v, Dtype::float32, p, t, d);
        // Reading the stored value back makes norm_row see the sum already rounded to t.
        // Normalising the unrounded float32 sum could give last digits different from those of add
        // followed by rms_norm.
        k.convert(p, t, v, Dtype::float32, d);
      };
      k.convert(pa + at, t, x.data(), Dtype::float32, d);
      k.convert(pb + at, t, y.data(), Dtype::float32, d);
      for (int64_t i = 0; i < d; ++i) x[static_cast<size_t>(i)] += y[static_cast<size_t>(i)];
      put(x.data(), psum);
      k.norm_row(x.data(), d, wp, nullptr, eps, false, x.data());
      put(x.data(), pout);
    }
  };
  if (n * d >= (1 << 16)) {
    cpu::parallel_for(n, std::max<int64_t>(1, (1 << 14) / d), rows);
  } else {
    rows(0, n);
  }
  return {sum, out};
}

// Rotates the first dims features of each row by angles that depend on the row's index along the
// second-to-last axis, shifted by offset. Features from dims onwards are passed through.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset) {
  VEK_ARRAY_PASS_ERRORS(&x);
  if (x.ndim() < 2) return Array::failed(err::make("rope", "the input must have at least two dimensions"));
  if (!is_floating(x.dtype())) return Array::failed(err::dtype("rope", x.dtype()));
  const int64_t d = x.shape().back();
  const int64_t L = x.shape()[x.ndim() - 2];
  if (dims <= 0 || dims % 2 != 0 || dims > d) {
    return Array::failed(err::make("rope", fmt::format("dims {} must be even and at most the feature size {}", dims, d)));
  }
  const int64_t half = dims / 2;
  // Must be declared before the reference below and live to the end of the function, because a
  // table too large to keep is stored in it. The lambdas capture references to the chosen table,
  // so pool threads read the caller's copy and not a kept table of their own.
  detail::RopeTable fresh;
  const detail::RopeTable& table = detail::rope_table(L, half, base, scale, offset, fresh);
  const std::vector<float>& cos_t = table.cos;
  const std::vector<float>& sin_t = table.sin;
  Array out = Array::allocate(x.dtype(), x.shape());
  if (!out.ok()) return out;
  const cpu::Kernels& k = cpu::kernels();
  cpu::dispatch_float(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, float>) {
      // The block path converts whole rows and hands them to rope_row, leaving no place for
      // untouched features, hence dims == d. As dims is positive, d is too, and the row count can
      // be divided out.
      if (dims == d && x.is_row_contiguous()) {
        return for_float_row_blocks<T>(x.data<T>(), out.mutable_data<T>(), x.size() / d, d,
                                       [&](float* rows, int64_t b, int64_t e) {
                                         for (int64_t r = b; r < e; ++r) {
                                           float* row = rows + (r - b) * d;
                                           // Rows are numbered across all leading axes, so the
                                           // position is the remainder by L: with L = 4, row 9 is
                                           // position 1 of the third sequence. The table holds one
                                           // set of L positions that all sequences share.
                                           k.rope_row(row, cos_t.data() + (r % L) * half,
                                                      sin_t.data() + (r % L) * half, half, traditional, row);
                                         }
                                       });
      }
    }
    for_rows<T>(x, out.mutable_data<T>(), [&](int64_t r, const T* p, int64_t st, T* q) {
      const float* c = cos_t.data() + (r % L) * half;
      const float* sn = sin_t.data() + (r % L) * half;
      // Copied in the array's own type, so these features keep their exact values without a trip
      // through float32.
      for (int64_t i = dims; i < d; ++i) q[i] = p[i * st];
      if constexpr (std::is_same_v<T, float>) {
        if (st == 1) return k.rope_row(p, c, sn, half, traditional, q);
      }
      // Other rows go through a float32 copy.
      thread_local std::vector<float> row;
      row.resize(static_cast<size_t>(dims));
      if (!(st == 1 && k.convert(p, dtype_of<T>, row.data(), Dtype::float32, dims))) {
        for (int64_t i = 0; i < dims; ++i) row[static_cast<size_t>(i)] = cpu::load(p[i * st]);
      }
      k.rope_row(row.data(), c, sn, half, traditional, row.data());
      if (!k.convert(row.data(), Dtype::float32, q, dtype_of<T>, dims)) {
        for (int64_t i = 0; i < dims; ++i) q[i] = cpu::convert<T>(row[static_cast<size_t>(i)]);
      }
    });
  });
  return out;
}

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::optional<Array>& mask, bool causal) {
  VEK_ARRAY_PASS_ERRORS(&q, &k, &v);
  if (mask) VEK_ARRAY_PASS_ERRORS(&*mask);
  constexpr std::string_view op = "scaled_dot_product_attention";
  if (q.ndim() != 4) return Array::failed(err::rank(op, "queries", 4, q.ndim()));
  if (k.ndim() != 4) return Array::failed(err::rank(op, "keys", 4, k.ndim()));
  if (v.ndim() != 4) return Array::failed(err::rank(op, "values", 4, v.ndim()));
  const int64_t B = q.shape()[0], Hq = q.shape()[1], L = q.shape()[2], D = q.shape()[3];
  const int64_t Hkv = k.shape()[1], S = k.shape()[2], Dv = v.shape()[3];
  if (k.shape()[0] != B || v.shape()[0] != B || v.shape()[1] != Hkv || v.shape()[2] != S || k.shape()[3] != D) {
    return Array::failed(err::make(op, fmt::format("queries {}, keys {} and values {} do not fit together",
                                                   shape_text(q.shape()), shape_text(k.shape()),
                                                   shape_text(v.shape()))));
  }
  // Several query heads may share one key head, so Hq must be a multiple of Hkv: 8 query heads
  // over 2 key heads make 4 to each. Testing for zero first keeps the remainder from dividing by
  // zero.
  if (Hkv == 0 || Hq % Hkv != 0) {
    return Array::failed(err::make(op, fmt::format("{} query heads cannot share {} key heads", Hq, Hkv)));
  }
  Dtype t = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  if (!is_floating(t)) return Array::failed(err::dtype(op, t));
  // The kernel works on packed float32 data, and args holds bare pointers into these arrays, so
  // they must stay in scope until cpu::attention returns.
  Array qf = contiguous(astype(q, Dtype::float32));
  Array kf = contiguous(astype(k, Dtype::float32));
  Array vf = contiguous(astype(v, Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&qf, &kf, &vf);
  Array out = Array::allocate(Dtype::float32, {B, Hq, L, Dv});
  if (!out.ok()) return out;
  cpu::AttentionArgs args{qf.data<float>(), kf.data<float>(), vf.data<float>(), out.mutable_data<float>(),
                          B, Hq, Hkv, L, S, D, Dv, scale};
  args.causal = causal;
  // Declared outside the block because args keeps a pointer into its buffer after the block has
  // ended.
  Array m;
  if (mask) {
    Shape full{B, Hq, L, S};
    // The mask may be stretched to the full shape but must not enlarge it: with B = 1, a mask of
    // shape [2, 1, L, S] broadcasts to a batch of 2 and is refused.
    if (!detail::broadcast_shapes(mask->shape(), full) || mask->ndim() > 4 ||
        *detail::broadcast_shapes(mask->shape(), full) != full) {
      return Array::failed(err::broadcast(op, mask->shape(), full));
    }
    // The mask's type decides its meaning. A bool mask is passed as mask_keep; any other type,
    // integers included, becomes float32 and is passed as mask_add.
    m = mask->dtype() == Dtype::bool_ ? *mask : astype(*mask, Dtype::float32);
    VEK_ARRAY_PASS_ERRORS(&m);
    // Broadcast axes get stride 0, so the mask is not expanded in memory. A packed [L, S] mask
    // yields mb = 0, mh = 0, mi = S and mj = 1.
    Strides ms = detail::broadcast_strides(m, full);
    args.mb = ms[0];
    args.mh = ms[1];
    args.mi = ms[2];
    args.mj = ms[3];
    if (m.dtype() == Dtype::bool_) {
      args.mask_keep = m.data<bool>();
    } else {
      args.mask_add = m.data<float>();
    }
  }
  cpu::attention(args);
  return astype(out, t);
}

namespace detail {

// Gathers pointers, strides and sizes for the decode kernel. The job owns nothing: q, k, v, out
// and part must outlive it, and part must not be resized while the job is in use.
cpu::DecodeJob decode_job(const float* q, const Shape& qs, const Array& k, const Array& v, float scale,
                          std::optional<int64_t> causal_offset, float* out, std::vector<float>& part) {
  cpu::DecodeJob a{};
  a.q = q;
  a.k = static_cast<const std::byte*>(k.raw());
  a.v = static_cast<const std::byte*>(v.raw());
  a.kt = k.dtype();
  a.vt = v.dtype();
  // Strides are passed for the batch, head and sequence axes. The last axis has none, so the
  // features of one key or value must lie next to each other before a job is built.
  a.kb = k.strides()[0], a.kh = k.strides()[1], a.ks = k.strides()[2];
  a.vb = v.strides()[0], a.vh = v.strides()[1], a.vs = v.strides()[2];
  a.B = qs[0], a.Hq = qs[1], a.Hkv = k.dim(1), a.L = qs[2], a.S = k.dim(2), a.D = qs[3], a.Dv = v.dim(3);
  a.rep = a.Hq / a.Hkv;
  a.scale = scale;
  a.causal = causal_offset.has_value();
  a.offset = causal_offset.value_or(0);
  a.blocks = cpu::decode_blocks(a.S);
  const int64_t tasks = a.B * a.Hkv * a.blocks;
  // Each task gets Dv + 2 floats for every query row it serves. With 8 tasks, rep = 4, L = 1 and
  // Dv = 64 that is 8 * 4 * 66 = 2112 floats. assign also zeroes whatever an earlier job left in a
  // reused vector; a single block needs no partial results and leaves it empty.
  part.assign(a.blocks > 1 ? static_cast<size_t>(tasks * a.rep * a.L * (a.Dv + 2)) : 0, 0.0f);
  a.part = part.data();
  a.out = out;
  return a;
}

}  // namespace detail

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
  Array k = detail::cache_walkable(keys) ? keys : contiguous(astype(keys, Dtype::float32));
  Array v = detail::cache_walkable(values) ? values : contiguous(astype(values, Dtype::float32));
  Array qf = contiguous(astype(q, Dtype::float32));
  VEK_ARRAY_PASS_ERRORS(&qf, &k, &v);
  Array out = Array::allocate(Dtype::float32, {B, Hq, L, Dv});
  if (!out.ok()) return out;
  if (out.size() == 0) return astype(out, t);
  // With no keys there is nothing to take an average over, so the output is NaN, not zero.
  // Returning here also keeps a cache of length 0 away from the block split and the kernel.
  if (S == 0) {
    std::fill_n(out.mutable_data<float>(), out.size(), std::numeric_limits<float>::quiet_NaN());
    return astype(out, t);
  }
  // Holds the blocks' partial results, and the job points into it, so it has to survive until the
  // merge below is done.
  std::vector<float> part;
  const cpu::DecodeJob a = detail::decode_job(qf.data<float>(), qs, k, v, scale, causal_offset, out.mutable_data<float>(), part);
  const int64_t tasks = B * Hkv * a.blocks;
  const cpu::Kernels& kern = cpu::kernels();
  cpu::parallel_for(tasks, 1, [&](int64_t t0, int64_t t1) {
    thread_local cpu::DecodeScratch scratch;
    // Inside this lambda t is a task number and hides the dtype t of the function. Each thread
    // reuses its own scratch from task to task.
    for (int64_t t = t0; t < t1; ++t) kern.decode_attention_task(a, t, scratch);
  });
  // The merge is a few thousand multiply-adds: cheaper here than another round on the pool.
  if (a.blocks > 1) {
    for (int64_t g = 0; g < B * Hkv; ++g) cpu::decode_attention_merge(a, g);
  }
  return astype(out, t);
}

}  // namespace vek::array
