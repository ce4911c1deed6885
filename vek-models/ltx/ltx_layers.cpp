// The LTX layer kit: loaders of the dense and quantized layers, the timestep embedding and
// adaLN single, modulation and RMS norms, gated attention with rotary embedding, feed-forward.
#include "vek-models/ltx/detail/ltx_layers.hpp"

#include <cmath>
#include <vector>

#include "vek-array/ops.hpp"
#include "vek-models/ltx/detail/ltx_transformer_errors.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errs = ltx_transformer_errors;
using ar::Array;
using inference::InferenceError;
using inference::InferenceResult;

namespace {

constexpr float kNormEps = 1e-6f;

// sigmoid(logits) · 2 as [B, L, H, 1]: 1 where the logits are 0.
Array head_gate(const Array& logits, int64_t batch, int64_t length, int64_t heads) {
  return ar::reshape(ar::sigmoid(logits) * Array(2.0f), {batch, length, heads, 1});
}

}  // namespace

InferenceResult<ar::QLinear> load_ltx_qlinear(const ar::WeightMap& weights, const std::string& prefix,
                                              const std::optional<ar::QuantConfig>& quant) {
  auto l = ar::QLinear::load(weights, prefix, quant);
  if (!l) return inference::failed(l.error());
  return std::move(*l);
}

// ---- loaders ----

InferenceResult<DenseLinear> load_dense_linear(const ar::WeightMap& weights, const std::string& prefix) {
  auto w = mlx_ltx::get_tensor(weights, prefix + ".weight");
  if (!w) return std::unexpected(w.error());
  return DenseLinear{std::move(*w), ar::find_weight(weights, prefix + ".bias")};
}

InferenceResult<LtxAdaLayerNormSingle> load_ltx_adaln_single(const ar::WeightMap& weights, const std::string& prefix,
                                                             const std::optional<ar::QuantConfig>& quant) {
  auto l1 = load_ltx_qlinear(weights, prefix + ".emb.timestep_embedder.linear1", quant);
  if (!l1) return std::unexpected(l1.error());
  auto l2 = load_ltx_qlinear(weights, prefix + ".emb.timestep_embedder.linear2", quant);
  if (!l2) return std::unexpected(l2.error());
  auto l = load_ltx_qlinear(weights, prefix + ".linear", quant);
  if (!l) return std::unexpected(l.error());
  return LtxAdaLayerNormSingle{std::move(*l1), std::move(*l2), std::move(*l)};
}

InferenceResult<LtxQkNorm> load_ltx_qk_norm(const ar::WeightMap& weights, const std::string& prefix, float eps) {
  auto w = mlx_ltx::get_tensor(weights, prefix + ".weight");
  if (!w) return std::unexpected(w.error());
  return LtxQkNorm{std::move(*w), eps};
}

InferenceResult<LtxAttention> load_ltx_attention(const ar::WeightMap& weights, const std::string& prefix,
                                                 const std::optional<ar::QuantConfig>& quant, uint64_t heads,
                                                 uint64_t head_dim, float eps) {
  LtxAttention a;
  a.heads = heads;
  a.head_dim = head_dim;
  for (auto [layer, name] : {std::pair{&a.to_q, ".to_q"}, {&a.to_k, ".to_k"}, {&a.to_v, ".to_v"}, {&a.to_out, ".to_out"}}) {
    auto l = load_ltx_qlinear(weights, prefix + name, quant);
    if (!l) return std::unexpected(l.error());
    *layer = std::move(*l);
  }
  auto qn = load_ltx_qk_norm(weights, prefix + ".q_norm", eps);
  if (!qn) return std::unexpected(qn.error());
  auto kn = load_ltx_qk_norm(weights, prefix + ".k_norm", eps);
  if (!kn) return std::unexpected(kn.error());
  auto gate = load_ltx_qlinear(weights, prefix + ".to_gate_logits", quant);
  if (!gate) return std::unexpected(gate.error());
  a.q_norm = std::move(*qn);
  a.k_norm = std::move(*kn);
  a.to_gate_logits = std::move(*gate);
  return a;
}

InferenceResult<LtxFeedForward> load_ltx_feed_forward(const ar::WeightMap& weights, const std::string& prefix,
                                                      const std::optional<ar::QuantConfig>& quant) {
  auto in = load_ltx_qlinear(weights, prefix + ".proj_in", quant);
  if (!in) return std::unexpected(in.error());
  auto out = load_ltx_qlinear(weights, prefix + ".proj_out", quant);
  if (!out) return std::unexpected(out.error());
  return LtxFeedForward{std::move(*in), std::move(*out)};
}

// ---- timestep and modulation ----

Array dense_linear_forward(const DenseLinear& layer, const Array& x) {
  Array wt = ar::transpose(layer.weight);
  return layer.bias ? ar::addmm(*layer.bias, x, wt) : ar::matmul(x, wt);
}

Array ltx_timestep_embedding(const Array& t) {
  std::vector<float> freqs(128);
  for (int i = 0; i < 128; ++i) freqs[i] = std::exp(static_cast<float>(i) * (-1.0f / 128.0f) * 9.2103405f);
  Array a = ar::expand_dims(t, -1) * Array::from_vector(std::move(freqs));
  return ar::concatenate({ar::cos(a), ar::sin(a)}, -1);
}

std::pair<Array, Array> ltx_adaln_single(const LtxAdaLayerNormSingle& m, const Array& t) {
  Array e = ltx_timestep_embedding(t * Array(1000.0f));
  Array h = ar::activations::silu(ar::qlinear_forward(m.linear1, e));
  Array emb = ar::qlinear_forward(m.linear2, h);
  Array params = ar::qlinear_forward(m.linear, ar::activations::silu(emb));
  return {params, emb};
}

Array ltx_adaln_params(const LtxAdaLayerNormSingle& m, const Array& t) { return ltx_adaln_single(m, t).first; }

Array ada_chunk(const Array& table, const Array& params, int64_t index, int64_t count) {
  if (!table.ok()) return table;
  if (!params.ok()) return params;
  if (table.ndim() < 2) return errs::failed_array(errs::ada_chunk_table_rank(table.ndim()));
  const int64_t C = table.dim(1);
  Array chunk;
  if (params.ndim() == 2) {
    const int64_t B = params.dim(0);
    chunk = ar::slice_axis(ar::reshape(params, {B, count, C}), 1, index, index + 1);
  } else if (params.ndim() == 3) {
    const int64_t B = params.dim(0), T = params.dim(1);
    chunk = ar::reshape(ar::slice_axis(ar::reshape(params, {B, T, count, C}), 2, index, index + 1), {B, T, C});
  } else {
    return errs::failed_array(errs::ada_chunk_rank(params.ndim()));
  }
  return chunk + ar::reshape(ar::slice_axis(table, 0, index, index + 1), {1, 1, C});
}

Array ltx_modulate(const Array& x, const Array& scale, const Array& shift) {
  return x * (Array(1.0f) + scale) + shift;
}

// The weightless norm runs on the array layer's fused row kernel (float32 statistics): it runs
// on every token of every block of every step.
Array ltx_rms_modulate(const Array& x, const Array& scale, const Array& shift) {
  return ltx_modulate(ar::rms_norm(x, std::nullopt, kNormEps), scale, shift);
}

Array ltx_rms_norm(const Array& x) {
  if (!x.ok()) return x;
  if (x.ndim() < 1) return errs::failed_array(errs::input_rank("the normalised input", 1, 0));
  return ar::rms_norm(x, cached_ones(static_cast<int32_t>(x.dim(-1))), kNormEps);
}

Array ltx_rms_norm_weighted(const Array& x, const Array& weight) { return ltx_rms_norm(x) * weight; }

Array ltx_qk_norm(const LtxQkNorm& norm, const Array& x) { return ar::rms_norm(x, norm.weight, norm.eps); }

// ---- attention ----

Array ltx_split_heads(const Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim) {
  return ar::transpose(ar::reshape(x, {batch, length, heads, head_dim}), {0, 2, 1, 3});
}

Array apply_ltx_rope(const Array& x, const Array& cos, const Array& sin) {
  if (!x.ok()) return x;
  if (x.ndim() != 4) return errs::failed_array(errs::input_rank("the rotated input", 4, x.ndim()));
  const int64_t half = x.dim(3) / 2;
  Array x1 = ar::slice_axis(x, 3, 0, half);
  Array x2 = ar::slice_axis(x, 3, half, x.dim(3));
  return ar::concatenate({x1 * cos - x2 * sin, x1 * sin + x2 * cos}, -1);
}

Array ltx_cross_attention(const LtxAttention& a, const Array& x, const Array& context,
                          const std::optional<LtxRopePair>& query_tables,
                          const std::optional<LtxRopePair>& key_tables) {
  if (!x.ok()) return x;
  if (!context.ok()) return context;
  if (x.ndim() != 3 || context.ndim() != 3) {
    return errs::failed_array(errs::input_rank("the attention inputs", 3, x.ndim() != 3 ? x.ndim() : context.ndim()));
  }
  const int64_t B = x.dim(0), L = x.dim(1), S = context.dim(1);
  const auto H = static_cast<int64_t>(a.heads), Dh = static_cast<int64_t>(a.head_dim);
  Array q = ltx_qk_norm(a.q_norm, ar::qlinear_forward(a.to_q, x));
  Array k = ltx_qk_norm(a.k_norm, ar::qlinear_forward(a.to_k, context));
  Array v = ar::qlinear_forward(a.to_v, context);
  q = ltx_split_heads(q, B, L, H, Dh);
  k = ltx_split_heads(k, B, S, H, Dh);
  v = ltx_split_heads(v, B, S, H, Dh);
  if (query_tables) q = apply_ltx_rope(q, query_tables->first, query_tables->second);
  if (key_tables) k = apply_ltx_rope(k, key_tables->first, key_tables->second);
  Array o = ar::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(a.head_dim)));
  o = ar::transpose(o, {0, 2, 1, 3});
  o = ar::reshape(o * head_gate(ar::qlinear_forward(a.to_gate_logits, x), B, L, H), {B, L, H * Dh});
  return ar::qlinear_forward(a.to_out, o);
}

Array ltx_self_attention(const LtxAttention& a, const Array& x, const std::optional<LtxRopePair>& tables) {
  return ltx_cross_attention(a, x, x, tables, tables);
}

Array ltx_feed_forward(const LtxFeedForward& m, const Array& x) {
  return ar::qlinear_forward(m.proj_out, ar::activations::gelu_approx(ar::qlinear_forward(m.proj_in, x)));
}

}  // namespace vek::backend
