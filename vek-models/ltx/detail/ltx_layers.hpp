// The layer kit of the LTX audio-video transformer and its text connector: the unquantized
// linear layer, the timestep embedding and the adaptive-norm module that turns a timestep into
// modulation parameters, the modulation and RMS operations, the gated attention with query/key
// norms and rotary embedding, and the feed-forward. Records are read-only after loading and
// may be shared between threads. Forward operations compute at once on the array layer and
// return arrays that carry the failing operation's error; loaders return an inference-failed
// error naming the first missing tensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vek-array/array.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// (cos, sin), each broadcasting against [B, H, L, Dh / 2].
using LtxRopePair = std::pair<array::Array, array::Array>;

// y = x · weightᵀ (+ bias), never quantized.
struct DenseLinear {
  array::Array weight;               // [C_out, C_in]
  std::optional<array::Array> bias;  // [C_out]
};

// The two-layer timestep embedder and the projection to k·C modulation parameters.
struct LtxAdaLayerNormSingle {
  array::QLinear linear1;
  array::QLinear linear2;
  array::QLinear linear;
};

struct LtxQkNorm {
  array::Array weight;  // [H·Dh]
  float eps = 1e-6f;
};

struct LtxAttention {
  array::QLinear to_q, to_k, to_v, to_out;
  array::QLinear to_gate_logits;  // query width -> H, one gate per head
  LtxQkNorm q_norm, k_norm;
  uint64_t heads = 0;
  uint64_t head_dim = 0;
};

struct LtxFeedForward {
  array::QLinear proj_in, proj_out;
};

// ---- loaders ----
// "{p}.weight" is required, "{p}.bias" taken when present.
// QLinear::load with its failure as an inference-failed error.
inference::InferenceResult<array::QLinear> load_ltx_qlinear(const array::WeightMap& weights, const std::string& prefix,
                                                            const std::optional<array::QuantConfig>& quant);
inference::InferenceResult<DenseLinear> load_dense_linear(const array::WeightMap& weights, const std::string& prefix);
inference::InferenceResult<LtxAdaLayerNormSingle> load_ltx_adaln_single(
    const array::WeightMap& weights, const std::string& prefix, const std::optional<array::QuantConfig>& quant);
inference::InferenceResult<LtxQkNorm> load_ltx_qk_norm(const array::WeightMap& weights, const std::string& prefix,
                                                       float eps);
inference::InferenceResult<LtxAttention> load_ltx_attention(const array::WeightMap& weights, const std::string& prefix,
                                                            const std::optional<array::QuantConfig>& quant,
                                                            uint64_t heads, uint64_t head_dim, float eps);
inference::InferenceResult<LtxFeedForward> load_ltx_feed_forward(const array::WeightMap& weights,
                                                                 const std::string& prefix,
                                                                 const std::optional<array::QuantConfig>& quant);

// ---- forward operations ----
array::Array dense_linear_forward(const DenseLinear& layer, const array::Array& x);
// t.shape + [256] float32: cosines of t · 10000^(-i/128), then the sines.
array::Array ltx_timestep_embedding(const array::Array& t);
// (parameters, embedded timestep) of the noise level t in [0, 1] (scaled by 1000 here): for t
// [N] they are [N, k·C] and [N, C]; for per-token t [B, T], [B, T, k·C] and [B, T, C].
std::pair<array::Array, array::Array> ltx_adaln_single(const LtxAdaLayerNormSingle& module, const array::Array& t);
array::Array ltx_adaln_params(const LtxAdaLayerNormSingle& module, const array::Array& t);
// table[index] plus chunk `index` of `count` of the parameters: [B, 1, C] for parameters
// [B, count·C], [B, T, C] for [B, T, count·C].
array::Array ada_chunk(const array::Array& table, const array::Array& params, int64_t index, int64_t count);
// x · (1 + scale) + shift.
array::Array ltx_modulate(const array::Array& x, const array::Array& scale, const array::Array& shift);
// The weightless RMS norm of x's last axis (eps 1e-6), then modulated.
array::Array ltx_rms_modulate(const array::Array& x, const array::Array& scale, const array::Array& shift);
array::Array ltx_rms_norm(const array::Array& x);
array::Array ltx_rms_norm_weighted(const array::Array& x, const array::Array& weight);
// Over the whole projected width H·Dh, before the head split.
array::Array ltx_qk_norm(const LtxQkNorm& norm, const array::Array& x);
// [B, L, H·Dh] -> [B, H, L, Dh].
array::Array ltx_split_heads(const array::Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim);
// Rotate-half form over the two halves of x [B, H, L, D].
array::Array apply_ltx_rope(const array::Array& x, const array::Array& cos, const array::Array& sin);
// x [B, L, C] -> [B, L, C]; without tables nothing is rotated.
array::Array ltx_self_attention(const LtxAttention& attention, const array::Array& x,
                                const std::optional<LtxRopePair>& tables);
// Queries from x [B, L, C], keys and values from context [B, S, C'] -> [B, L, C]; each table
// pair rotates its side only.
array::Array ltx_cross_attention(const LtxAttention& attention, const array::Array& x, const array::Array& context,
                                 const std::optional<LtxRopePair>& query_tables,
                                 const std::optional<LtxRopePair>& key_tables);
// proj_out(tanh-GELU(proj_in(x))).
array::Array ltx_feed_forward(const LtxFeedForward& module, const array::Array& x);

}  // namespace vek::backend
