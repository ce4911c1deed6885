// The layers every native model builds from a WeightMap: the linear layer and the embedding
// table (dense, or in MLX's affine quantization), and the stacked expert matrices of a mixture
// of experts. Layers are read-only after loading and may be used from several threads; the
// forward operations return arrays that carry the failing operation's error unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/cpu/detail/decode_attention.hpp"
#include "vek-array/cpu/quantized.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/error.hpp"

namespace vek::array {

// The model-wide quantization of a checkpoint; never read from the weight files.
struct QuantConfig {
  int32_t group_size = 64;
  int32_t bits = 4;
};

struct QLinear {
  bool quantized = false;
  Array weight;  // dense [out, in]; quantized: packed uint32 [out, in * bits / 32]
  std::optional<Array> scales;  // quantized: [out, in / group_size]
  std::optional<Array> biases;  // quantized: same shape as scales
  std::optional<Array> bias;    // the layer's additive bias [out]
  int32_t group_size = 0;
  int32_t bits = 0;
  // How quantized products of many rows multiply their input (the model's choice).
  QuantizedInput input = QuantizedInput::float32;

  // From "{prefix}.weight" (required: "missing {prefix}.weight"), "{prefix}.scales",
  // "{prefix}.biases" and "{prefix}.bias". Quantized only with a QuantConfig and both scales
  // and biases present.
  static Result<QLinear> load(const WeightMap& weights, const std::string& prefix,
                              const std::optional<QuantConfig>& quant);
  // (name, array) of weight, bias, scales and biases as present.
  std::vector<std::pair<std::string, Array>> parameters() const;
};

struct QEmbedding {
  bool quantized = false;
  Array weight;  // dense [vocab, hidden]; quantized: packed [vocab, hidden * bits / 32]
  std::optional<Array> scales;
  std::optional<Array> biases;
  int32_t group_size = 0;
  int32_t bits = 0;

  // As QLinear::load, without a bias.
  static Result<QEmbedding> load(const WeightMap& weights, const std::string& prefix,
                                 const std::optional<QuantConfig>& quant);
};

// Quantized expert stacks: weight [experts, out, in * bits / 32], scales and biases
// [experts, out, in / group_size].
struct SwitchLinear {
  Array weight;
  Array scales;
  Array biases;
  int32_t group_size = 0;
  int32_t bits = 0;
};

// x [..., in] -> [..., out]: x @ weight^T (+ bias), or the quantized product on the packed
// codes. With VEK_QLINEAR_PROFILE set, the call times itself and logs the timings.
Array qlinear_forward(const QLinear& layer, const Array& x);
// qlinear_forward(*layers[i], x) for each layer: quantized layers of one group size, bit width
// and input read x once and run as one job (a model's query, key and value projections).
std::vector<Array> qlinear_forward_all(std::span<const QLinear* const> layers, const Array& x);
// How attention takes one of a product group's results, head by head: each head of
// `head_dim` values normalised by rms_norm (with `normalise`, by `norm_weight` where given),
// then rotated by rope over its first `rope_dims` values (0: none) at its row's position,
// `offset` plus the row's index along L of an input [B, L, in]. With `into`, a view [B, heads,
// L, head_dim] of the result's dtype (the room of a cache for new positions), the finished
// heads are written there too.
struct HeadSteps {
  int64_t head_dim = 0;
  bool normalise = false;
  const Array* norm_weight = nullptr;
  float eps = 0;
  int rope_dims = 0;
  bool traditional = false;
  float base = 10000;
  float scale = 1;
  int64_t offset = 0;
  Array* into = nullptr;
};

// Decode attention over a key-value cache taken within a query, key and value product: what
// decode_attention(queries, keys, values, scale, causal_offset) gives on the product's finished
// queries viewed as [B, heads, L, head_dim], where `keys` and `values` are the cache with the
// product's new positions included, the ones its key and value heads store into
// (HeadSteps::into). Through the kernels, each key-value group's attention runs as soon as the
// group's heads are finished, on the thread that finished the last of them, within the product
// job, where the cache is short enough for one task per group; otherwise after the product.
struct AttentionAfterHeads {
  Array keys, values;
  float scale = 1;
  std::optional<int64_t> causal_offset;
  Array out;  // set by ProductGroup::forward
};
// Whether a cache of `positions` (the new ones included) is short enough for its attention to
// run within the product: one task per key-value group, as a group's attention runs on one
// thread. A longer cache's attention goes to a job of its own, which the pool shares out task by
// task.
bool attention_fits_product(int64_t positions);

// The layers of one product job (a model's query, key and value projections), resolved once:
// each quantized layer's matrix as the kernels read it in place. A decode step multiplies one
// row by the same layers in every step, and resolving them again each time read every layer's
// arrays from memory (the step's weights push them out of the caches). The layers must outlive
// the group unchanged.
class ProductGroup {
 public:
  ProductGroup() = default;
  // With `row_parts`, a few-row product's threads take every layer's rows in that many equal
  // parts, part j of each layer together (the query, key and value heads of one key-value
  // group, with as many parts as groups).
  explicit ProductGroup(std::span<const QLinear* const> layers, int64_t row_parts = 1);
  // Whether there is nothing to prefetch: a layer is dense or needs its weights converted.
  bool empty() const { return matrices_.empty(); }
  std::span<const cpu::QMatrix> matrices() const { return matrices_; }
  // qlinear_forward_all(layers, x), the same values. A few rows of x through quantized layers
  // of one kind without biases go straight to the kernels.
  std::vector<Array> forward(const Array& x) const;
  // multiply(silu(y[0]), y[1]) of y = forward(x), the same values, for a group of two layers of
  // one width: the gate and up projections of a gated feed-forward block. Through the kernels,
  // the threads that computed each run of rows combine them.
  Array forward_gated(const Array& x) const;
  // forward(x) for x [B, L, in], each result i with heads[i] (where not null) finished as it
  // says: the same values as rms_norm and rope give on the result viewed as [B, heads, L,
  // head_dim]. Through the kernels, the thread that computes a head's last rows finishes it.
  std::vector<Array> forward(const Array& x, std::span<const HeadSteps* const> heads) const;
  // The same, with the attention after the heads (a decode step) in `attention.out`.
  std::vector<Array> forward(const Array& x, std::span<const HeadSteps* const> heads, AttentionAfterHeads& attention) const;

 private:
  std::vector<Array> forward_heads(const Array& x, std::span<const HeadSteps* const> heads, AttentionAfterHeads* attention,
                                   bool* attended = nullptr) const;
  // Rows of x for the few-row kernels, or 0 where the layers' way is taken.
  int64_t few_rows_of(const Array& x) const;
  // x widened to float32 in this thread's scratch (x itself when float32); null when it cannot be.
  const float* float_input(const Array& x, int64_t rows) const;
  // With `attention`, the attention after the heads where the kernels can take it (*attended).
  std::vector<Array> few_rows(const Array& x, int64_t rows, std::span<const HeadSteps* const> heads = {},
                              AttentionAfterHeads* attention = nullptr, bool* attended = nullptr) const;

  std::vector<const QLinear*> layers_;
  std::vector<cpu::QMatrix> matrices_;
  bool one_job_ = false;  // the layers run as one few-row job
  QuantizedInput input_ = QuantizedInput::float32;
};
// A hint for decode steps, where one thread runs short serial operations between products:
// once their part of the next product job this thread starts is done, the kernel threads load
// their shares of `next` into their own caches while this thread goes on, so the product of one
// row over `next` finds them there. Results never depend on it. `next` must live until
// end_prefetches returns.
void prefetch_after_next_product(const ProductGroup& next);
// The key-value cache the next decode attention job reads: keys and values [B, heads,
// positions, D] before `fresh` new positions are appended. The cache's memory is held while the
// prefetch may read it, so an append that moves the cache cannot pull it away.
class AttentionPrefetch {
 public:
  void set(const Array& keys, const Array& values, int64_t fresh);
  void clear() { *this = AttentionPrefetch(); }

 private:
  friend void prefetch_after_next_product(const ProductGroup& next, AttentionPrefetch& cache);
  Array keys_, values_;
  std::optional<cpu::DecodeCache> cache_;
  std::pair<const cpu::DecodeCache*, const ProductGroup*> ctx_{};  // what the trail reads
};
// The same, the kernel threads first loading the cache rows of their share of the decode
// attention job that follows (its tasks shared out as the pool shares any job's), then their
// share of `next`. Both must live until end_prefetches returns.
void prefetch_after_next_product(const ProductGroup& next, AttentionPrefetch& cache);
// Stops every prefetch, pending or running, and returns once none reads memory any more.
void end_prefetches();

// Rows of the table for integer ids of any shape -> ids.shape + [hidden]; a quantized table
// dequantizes only the selected rows.
Array embedding_forward(const QEmbedding& table, const Array& ids);
// x [tokens, in] through expert e -> [tokens, out].
Array expert_qmatmul(const SwitchLinear& stack, const Array& x, int64_t expert);

}  // namespace vek::array
