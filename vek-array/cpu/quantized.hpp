// Kernels for MLX's affine group quantization: products and row dequantization straight from
// the packed codes. A row of k elements is a little-endian bit stream of k * bits bits in
// uint32 words; element i of group g (i in [g*group, (g+1)*group)) is scale[g] * q_i + bias[g].
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vek-array/detail/dtype.hpp"

namespace vek::array::cpu {

// A packed matrix of `rows` rows of `k` elements. Scales and biases share one floating dtype.
struct QMatrix {
  const uint32_t* w;
  int64_t w_stride;  // words from one row to the next
  const void* scales;
  const void* biases;
  int64_t s_stride;  // elements from one row of scales (and biases) to the next
  Dtype sdtype;
  int64_t rows, k;
  int group, bits;
  // The tasks of a few-row job over matrices of equal row_parts take each one's rows in this
  // many equal parts, part j of every matrix before part j + 1, so that one thread's share
  // holds part j of each (a key-value group's query, key and value heads).
  int64_t row_parts = 1;
};

// What the thread that computed a run of a few-row product's rows does with them beyond the
// cast: a finishing step that needs more than the run's own values, made by the thread that
// computes the last of them, so the calling thread makes no pass of its own over results that
// lie in other cores' caches.
class QFinish {
 public:
  // Rows [r0, r1) of a result this finishes are computed, by a task of at least 8 rows.
  virtual void rows_done(int64_t r0, int64_t r1) = 0;

 protected:
  ~QFinish() = default;
};

// Where a product's m x rows results go: float32 values, and with `cast` the same values in
// `cast_to` (bfloat16 or float16) as well, converted by the thread that computed each run of
// rows. A decode step's next operation then reads the smaller copy.
struct QOut {
  float* values;
  void* cast = nullptr;
  Dtype cast_to = Dtype::float32;
  QFinish* then = nullptr;
};

// silu(a) * b of two products of one width, the gate and up projections of a gated
// feed-forward block, combined run by run once both sides of it are computed. Each value is
// rounded as silu and multiply over results of `dtype` round it.
class QGate final : public QFinish {
 public:
  // m rows of `rows` values each side; `out` holds m x rows values of `dtype` (float32,
  // bfloat16 or float16).
  QGate(const float* a, const float* b, int64_t m, int64_t rows, void* out, Dtype dtype);
  // For either side's rows.
  void rows_done(int64_t r0, int64_t r1) override;

 private:
  void combine(int64_t r0, int64_t r1) const;

  const float *a_, *b_;
  int64_t m_, rows_;
  void* out_;
  Dtype dtype_;
  std::unique_ptr<std::atomic<uint8_t>[]> sides_;  // by r0 / 8
};

// Heads of several results that are used together (a key-value group's query, key and value
// heads): once the last of a group's heads is finished, the thread that finished it runs
// then(ctx, group), within the product job.
class QHeadGroups {
 public:
  using Then = void (*)(const void* ctx, int64_t group);
  // `heads`: how many heads of all the results make one group.
  QHeadGroups(int64_t groups, int32_t heads, Then then, const void* ctx);
  void head_done(int64_t group);

 private:
  Then then_;
  const void* ctx_;
  int32_t heads_;
  std::unique_ptr<std::atomic<int32_t>[]> finished_;  // by group
};

// The heads of `width` values of one product's results as attention takes them, each finished
// once its rows are computed: rounded to `dtype`, normalised as rms_norm does (by `norm_weight`
// where given), rotated as rope does over its first 2 * half values (none when half is 0) by
// the angles of its row's position, row i taking row i % positions of `cos` and `sin`, and
// rounded to `dtype` after each step. With `into`, each finished head is also stored there:
// head h of row i (= b * positions + l) at element b * into_b + h * into_h + l * into_l.
struct QHeadSteps {
  static constexpr int64_t kMaxWidth = 256;
  int64_t width = 0;  // at most kMaxWidth
  Dtype dtype = Dtype::float32;  // float32, bfloat16 or float16
  bool normalise = false;
  const float* norm_weight = nullptr;
  float eps = 0;
  int64_t half = 0;
  bool traditional = false;
  const float* cos = nullptr;
  const float* sin = nullptr;
  int64_t positions = 1;
  void* into = nullptr;
  int64_t into_b = 0, into_h = 0, into_l = 0;
  // With `groups`, every finished head also counts for its group, head h for h / heads_per_group.
  QHeadGroups* groups = nullptr;
  int64_t heads_per_group = 1;
};

class QHeads final : public QFinish {
 public:
  // m rows of `rows` values, a whole number of heads; `out` (which may be `values` for
  // float32) holds m x rows values of steps.dtype.
  QHeads(const float* values, int64_t m, int64_t rows, void* out, const QHeadSteps& steps);
  void rows_done(int64_t r0, int64_t r1) override;

 private:
  void finish(int64_t head) const;

  const float* values_;
  int64_t m_, rows_;
  void* out_;
  QHeadSteps steps_;
  std::unique_ptr<std::atomic<int32_t>[]> computed_;  // rows computed, by head
};

// Rows [r0, r1) of o's m rows of `rows` values are computed: into its cast, when it has one,
// and on to its finishing step.
void finish_rows(const QOut& o, int64_t m, int64_t rows, int64_t r0, int64_t r1);

// Rows of x up to which the few-row product runs (at the SIMD levels an integer dot-product
// kernel on x quantized to int8 per group); more rows dequantize tiles of the weight and
// multiply them on OpenBLAS.
inline constexpr int64_t kQmvMaxRows = 8;

// The tasks of a few-row product job over Ws: each matrix's rows in runs of its own, matrix
// after matrix. Long contiguous runs keep the hardware prefetchers streaming, and the layout
// depends on the shapes only.
class QmvTasks {
 public:
  explicit QmvTasks(std::span<const QMatrix> Ws);
  int64_t count() const { return first_.back() * parts_; }
  struct Task {
    size_t matrix;
    int64_t r0, r1;  // rows [r0, r1) of Ws[matrix]
  };
  Task operator[](int64_t t) const {
    const int64_t part = t / first_.back();
    t %= first_.back();
    size_t i = 0;
    while (t >= first_[i + 1]) ++i;
    const int64_t base = part * rows_[i], r0 = base + (t - first_[i]) * grain_[i];
    return {i, r0, std::min(base + rows_[i], r0 + grain_[i])};
  }

 private:
  // Inline for the usual few matrices: a decode step builds the tasks of every product, and
  // each worker again for its trail.
  using Counts = boost::container::small_vector<int64_t, 4>;
  Counts rows_, grain_, first_;  // rows of a part, rows per task, a part's first task of each matrix
  int64_t parts_ = 1;
};

// Loads share `part` of `parts` of a few-row product job over Ws, as the thread pool shares
// that job's tasks out, into this thread's caches; gives up once stop() turns true. A trail
// (thread_pool.hpp) for the worker that will run that share.
class TrailStop;
void warm_qmv_share(std::span<const QMatrix> Ws, int64_t part, int64_t parts, const TrailStop& stop);

// out[m, rows] = x[m, k] @ W^T for x float32 row-major. With `int8_rows`, more than
// kQmvMaxRows rows of x are rounded to int8 per group as fewer always are, where the level has
// an integer kernel for W's codes; otherwise they are multiplied in float.
void qmm_t(const float* x, int64_t m, const QMatrix& W, float* out, bool int8_rows = false);
// out[i] = x @ W[i]^T for matrices of one k, group, bit width and scale dtype, as one job: the
// same values as a qmm_t each.
void qmm_t(const float* x, int64_t m, std::span<const QMatrix> W, std::span<float* const> out, bool int8_rows = false);
void qmm_t(const float* x, int64_t m, std::span<const QMatrix> W, std::span<const QOut> out, bool int8_rows = false);
// out[m, cols] = x[m, W.rows] @ W for W of W.rows rows of W.k (= cols) elements.
void qmm_n(const float* x, int64_t m, const QMatrix& W, float* out);
// Rows [r0, r0 + n) of W as floats, n x k row-major.
void dequantize_rows(const QMatrix& W, int64_t r0, int64_t n, float* out);

// The operations validate bits, group sizes and dtypes first; a kernel that meets another value
// is a fault in the caller.
[[noreturn]] inline void throw_unsupported(const char* what, const QMatrix& W) {
  throw std::logic_error(std::string(what) + ": no kernel for " + std::to_string(W.bits) + " bits, group " +
                         std::to_string(W.group) + ", scales of " + std::string(dtype_name(W.sdtype)));
}

// Calls f.template operator()<BITS>() for W's bit width.
template <class F>
void by_bits(int bits, F&& f) {
  switch (bits) {
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    case 6: return f.template operator()<6>();
    case 8: return f.template operator()<8>();
    default: throw std::logic_error("quantization bits must be 2, 3, 4, 5, 6 or 8, got " + std::to_string(bits));
  }
}

}  // namespace vek::array::cpu
