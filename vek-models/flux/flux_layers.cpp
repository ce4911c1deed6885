// The layers of the Flux transformer: activations, the weightless layer norm and the RMS norm
// of queries and keys, modulation, the embedders, the feed-forward, the head split, the rotary
// tables and their application, and the joint attention of a double block.
#include <cmath>

#include "vek-array/ops.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

// Float32 input is passed on as it is, without adding a cast to the graph.
Array as_f32(const Array& x) { return x.dtype() == ar::Dtype::float32 ? x : ar::astype(x, ar::Dtype::float32); }

}  // namespace

// ---- loaders ----

InferenceResult<QLinear> load_flux_qlinear(const WeightMap& weights, const std::string& prefix,
                                           const std::optional<QuantConfig>& quant) {
  // Turns the loader's error into an inference failure once, so the loaders below can hand it on
  // unchanged.
  auto l = QLinear::load(weights, prefix, quant);
  if (!l) return flux_errors::failed(l.error());
  return std::move(*l);
}

// The chunk count comes from the caller and is not checked against the weights here;
// flux_modulation divides the layer's output by it.
InferenceResult<FluxModulation> load_flux_modulation(const WeightMap& weights, const std::string& prefix,
                                                     const std::optional<QuantConfig>& quant, uint32_t chunks) {
  auto l = load_flux_qlinear(weights, prefix + ".linear", quant);
  if (!l) return std::unexpected(l.error());
  return FluxModulation{std::move(*l), chunks};
}

InferenceResult<FluxMlpEmbedder> load_flux_mlp_embedder(const WeightMap& weights, const std::string& prefix,
                                                        const std::optional<QuantConfig>& quant) {
  // The two layers are stored as ".0" and ".2"; the activation applied between them has no weights
  // to load.
  auto a = load_flux_qlinear(weights, prefix + ".0", quant);
  if (!a) return std::unexpected(a.error());
  auto b = load_flux_qlinear(weights, prefix + ".2", quant);
  if (!b) return std::unexpected(b.error());
  return FluxMlpEmbedder{std::move(*a), std::move(*b)};
}

// The gelu value is kept as a selector: 1 picks the tanh form in flux_feed_forward, and any other
// value the exact one.
InferenceResult<FluxFeedForward> load_flux_feed_forward(const WeightMap& weights, const std::string& prefix,
                                                        const std::optional<QuantConfig>& quant, int gelu) {
  auto a = load_flux_qlinear(weights, prefix + ".linear1", quant);
  if (!a) return std::unexpected(a.error());
  auto b = load_flux_qlinear(weights, prefix + ".linear2", quant);
  if (!b) return std::unexpected(b.error());
  return FluxFeedForward{std::move(*a), std::move(*b), gelu};
}

// ---- activations and normalisations ----

// One pass each, as MLX compiles them; the element-wise forms up to rounding.
Array flux_silu(const Array& x) { return ar::activations::silu(x); }
Array flux_gelu_exact(const Array& x) { return ar::activations::gelu(x); }
Array flux_gelu_tanh(const Array& x) { return ar::activations::gelu_approx(x); }

// Both run on the array layer's fused row kernels: the same formulas with float32 statistics,
// one pass over the rows instead of seven element-wise ones (they run on every token of every
// block of every step).
Array flux_layer_norm(const Array& x) { return ar::layer_norm(x, std::nullopt, std::nullopt, 1e-6f); }

// Divides by the root mean square over the last axis, without subtracting a mean, then scales by
// the weight. The weight therefore needs one entry per value of that axis.
Array flux_rms_norm(const Array& weight, const Array& x) { return ar::rms_norm(x, weight, 1e-6f); }

// ---- layers ----

std::vector<Array> flux_modulation(const FluxModulation& m, const Array& vec) {
  Array o = ar::qlinear_forward(m.linear, flux_silu(vec));
  std::vector<Array> out;
  // A failed array has no shape to divide. The failure is copied into each slot, so a caller can
  // still index all its chunks and meets the error when it uses one.
  if (!o.ok()) {
    out.assign(m.chunks, o);
    return out;
  }
  // The chunk width comes from the last axis but the slices are cut on axis 1, so the input must
  // be [batch, features]. With 18 outputs and 6 chunks, chunk 5 is columns 15 to 17. The max keeps
  // a chunk count of 0 from dividing by zero.
  const int64_t f = o.shape().back() / std::max<int64_t>(m.chunks, 1);
  for (uint32_t i = 0; i < m.chunks; ++i) out.push_back(ar::slice_axis(o, 1, i * f, (i + 1) * f));
  return out;
}

Array flux_mlp_embedder(const FluxMlpEmbedder& e, const Array& x) {
  return ar::qlinear_forward(e.linear_2, flux_silu(ar::qlinear_forward(e.linear_0, x)));
}

Array flux_feed_forward(const FluxFeedForward& ff, const Array& x) {
  Array h = ar::qlinear_forward(ff.linear1, x);
  h = ff.gelu == 1 ? flux_gelu_tanh(h) : flux_gelu_exact(h);
  return ar::qlinear_forward(ff.linear2, h);
}

// Goes from [batch, length, heads · head_dim] to [batch, heads, length, head_dim]. The reshape
// must come before the transpose; reshaping straight to the final shape would mix values of
// different tokens.
Array flux_split_heads(const Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim) {
  return ar::transpose(ar::reshape(x, {batch, length, heads, head_dim}), {0, 2, 1, 3});
}

// Gives the cosines and sines of position times frequency, each as [1, positions, d / 2]: one
// angle for each pair of values that apply_flux_rope rotates.
RopeTables build_flux_rope(const std::vector<float>& positions, int64_t d) {
  const int64_t half = d / 2;
  const int64_t L = static_cast<int64_t>(positions.size());
  // Refused before the angle table is allocated. Both results carry the failure, so whichever one
  // is used reports it.
  if (L * half >= (int64_t{1} << 31)) {
    Array bad = Array::failed(Error(fmt::format("[build_flux_rope] {} positions of width {} are too many", L, d)));
    return {bad, bad};
  }
  std::vector<float> omega(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i) {
    // The frequencies fall from 1: with d = 4 they are 1 and 10000^(-2/4) = 0.01.
    omega[i] = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(d));
  }
  std::vector<float> theta(static_cast<size_t>(L * half));
  for (int64_t j = 0; j < L; ++j)
    for (int64_t i = 0; i < half; ++i) theta[j * half + i] = positions[j] * omega[i];
  Array t = Array::from_vector(std::move(theta), {1, L, half});
  return {ar::cos(t), ar::sin(t)};
}

// Rotates neighbouring values of the last axis as pairs, (a, b) to (a·cos - b·sin, a·sin + b·cos).
// The last axis must be even and twice as wide as the tables. The result is float32 whatever the
// input type.
Array apply_flux_rope(const Array& x, const RopeTables& tables) {
  Array x32 = as_f32(x);
  // Leaves before the shape of a failed array is read and halved.
  if (!x32.ok()) return x32;
  ar::Shape shape = x32.shape();
  ar::Shape pairs = shape;
  pairs.back() /= 2;
  pairs.push_back(2);
  Array p = ar::reshape(x32, pairs);
  Array x0 = ar::squeeze(ar::slice_axis(p, -1, 0, 1), -1);
  Array x1 = ar::squeeze(ar::slice_axis(p, -1, 1, 2), -1);
  const auto& [cos, sin] = tables;
  Array r0 = x0 * cos - x1 * sin;
  Array r1 = x0 * sin + x1 * cos;
  // Joining on a new last axis puts each pair side by side again. Joining on the existing axis
  // would place all first halves before all second halves.
  Array joined = ar::concatenate({ar::expand_dims(r0, -1), ar::expand_dims(r1, -1)}, -1);
  return ar::reshape(joined, shape);
}

// Lets image tokens x and text tokens c attend to each other in one sequence, with separate
// projections for each stream. Inside, text comes first; the result is returned as image, then
// text.
std::pair<Array, Array> flux_joint_attention(const FluxJointAttention& a, const Array& x, const Array& c,
                                             const RopeTables& tables) {
  // Failures are handed on before any dimension is read, in both slots, so either result shows the
  // original error.
  if (!x.ok()) return {x, x};
  if (!c.ok()) return {c, c};
  if (x.ndim() < 2 || c.ndim() < 2) {
    Array bad = Array::failed(Error(flux_errors::bad_rank("the joint attention inputs", 3, std::min(x.ndim(), c.ndim()))));
    return {bad, bad};
  }
  const int64_t B = x.dim(0), M = x.dim(1), N = c.dim(1), H = a.heads, D = a.head_dim;
  Array qx = ar::qlinear_forward(a.to_q, x), kx = ar::qlinear_forward(a.to_k, x), vx = ar::qlinear_forward(a.to_v, x);
  mlx_flux::dump_stage_once("block0_attn_img_q_raw", qx);
  mlx_flux::dump_stage_once("block0_attn_img_k_raw", kx);
  Array qc = ar::qlinear_forward(a.add_q_proj, c), kc = ar::qlinear_forward(a.add_k_proj, c),
        vc = ar::qlinear_forward(a.add_v_proj, c);
  mlx_flux::dump_stage_once("block0_attn_ctx_q_raw", qc);
  mlx_flux::dump_stage_once("block0_attn_ctx_k_raw", kc);
  // Normalising after the split makes each head's slice of a token its own unit of head_dim
  // values. Queries and keys are normalised; values are not.
  qx = flux_rms_norm(a.norm_q, flux_split_heads(qx, B, M, H, D));
  kx = flux_rms_norm(a.norm_k, flux_split_heads(kx, B, M, H, D));
  vx = flux_split_heads(vx, B, M, H, D);
  qc = flux_rms_norm(a.norm_added_q, flux_split_heads(qc, B, N, H, D));
  kc = flux_rms_norm(a.norm_added_k, flux_split_heads(kc, B, N, H, D));
  vc = flux_split_heads(vc, B, N, H, D);
  // Axis 2 is the sequence. Text must precede image here because the rotary tables are laid out
  // that way; swapping them would give the tokens each other's positions. Values stay unrotated,
  // so position affects the attention weights but not what is summed.
  Array q = apply_flux_rope(ar::concatenate({qc, qx}, 2), tables);
  Array k = apply_flux_rope(ar::concatenate({kc, kx}, 2), tables);
  Array v = ar::concatenate({vc, vx}, 2);
  Array o = ar::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D)));
  // Cuts the joined result back at N: with 512 text and 1024 image tokens, text is 0 to 511 and
  // image 512 to 1535. The transpose brings the heads next to their values again before the two
  // axes are merged.
  Array oc = ar::reshape(ar::transpose(ar::slice_axis(o, 2, 0, N), {0, 2, 1, 3}), {B, N, H * D});
  Array ox = ar::reshape(ar::transpose(ar::slice_axis(o, 2, N, N + M), {0, 2, 1, 3}), {B, M, H * D});
  mlx_flux::dump_stage_once("block0_attn_ctx_pre_out", oc);
  mlx_flux::dump_stage_once("block0_attn_img_pre_out", ox);
  Array img = ar::qlinear_forward(a.to_out, ox);
  Array txt = ar::qlinear_forward(a.to_add_out, oc);
  mlx_flux::dump_stage_once("block0_attn_ctx_post_out", txt);
  mlx_flux::dump_stage_once("block0_attn_img_post_out", img);
  return {img, txt};
}

}  // namespace vek::backend
