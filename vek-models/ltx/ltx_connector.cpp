// The LTX text connector: aggregate projection of the Gemma stack, register filling, pre-norm
// self-attention blocks with rotary embedding, final norm.
#include "vek-models/ltx/detail/ltx_connector.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-models/ltx/detail/ltx_transformer_errors.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errs = ltx_transformer_errors;
using ar::Array;
using inference::InferenceResult;

namespace {

constexpr float kHalfPi = 1.5707964f;

// registers [R, C] repeated over the batch and cut to `length` positions: position i holds
// register i mod R.
Array tiled_registers(const Array& registers, int64_t batch, int64_t length) {
  // Errors travel inside the arrays here: a failed input is handed on unchanged, so the first
  // failure is the one the caller sees.
  if (!registers.ok()) return registers;
  if (registers.ndim() != 2) return errs::failed_array(errs::registers_rank(registers.ndim()));
  const int64_t R = registers.dim(0), C = registers.dim(1);
  if (R == 0) return errs::failed_array(std::string(errs::no_registers));
  // The repeat count is rounded up so that the tiles cover the length: with R = 128 and length 300
  // it is 427 / 128 = 3, and the 384 positions are then cut to 300. R = 0 has to be refused before
  // this division.
  Array tiled = ar::tile(ar::reshape(registers, {1, R, C}), {batch, (length + R - 1) / R, 1});
  return ar::slice_axis(tiled, 1, 0, length);
}

// The last `tokens` positions of the projection moved to the front, the registers after them.
Array with_registers(const Array& h, const Array& registers, int64_t batch, int64_t tokens) {
  if (!h.ok()) return h;
  if (h.ndim() != 3) return errs::failed_array(errs::input_rank("the projected text stack", 3, h.ndim()));
  const int64_t T = h.dim(1), C = h.dim(2);
  Array tiled = tiled_registers(registers, batch, T);
  // A token count outside 0..T is clamped, so the slice below stays in range.
  const int64_t m = std::clamp<int64_t>(tokens, 0, T);
  if (m == 0) return tiled;
  // The real tokens sit at the end of the padded stack. With T = 6 and m = 2, positions 4 and 5
  // move to 0 and 1.
  Array v = ar::slice_axis(h, 1, T - m, T);
  if (m < T) v = ar::concatenate({v, ar::zeros({batch, T - m, C})}, 1);
  std::vector<float> keep(static_cast<size_t>(T), 0.0f);
  std::fill_n(keep.begin(), m, 1.0f);
  Array mask = Array::from_vector(std::move(keep), {1, T, 1});
  // The mask takes the tokens where it is 1 and the registers elsewhere. Registers keep their own
  // position: with m = 2 the first one used is number 2 (mod R), not number 0.
  return mask * v + (Array(1.0f) - mask) * tiled;
}

Array connector_block(const LtxConnectorBlock& b, const Array& h, const LtxRopePair& rope) {
  if (!h.ok()) return h;
  if (h.ndim() != 3) return errs::failed_array(errs::input_rank("the connector state", 3, h.ndim()));
  const int64_t B = h.dim(0), T = h.dim(1), C = h.dim(2);
  const auto H = static_cast<int64_t>(b.heads), Dh = static_cast<int64_t>(b.head_dim);
  // One normalised copy feeds the queries, keys, values and gates, while the residual below adds
  // to the unnormalised h.
  Array nh = ltx_rms_norm(h);
  Array q = dense_linear_forward(b.to_q, nh);
  Array k = dense_linear_forward(b.to_k, nh);
  Array v = dense_linear_forward(b.to_v, nh);
  // The optional norms work on the full width, before the heads are split.
  if (b.q_norm) q = ltx_rms_norm_weighted(q, *b.q_norm);
  if (b.k_norm) k = ltx_rms_norm_weighted(k, *b.k_norm);
  q = apply_ltx_rope(ltx_split_heads(q, B, T, H, Dh), rope.first, rope.second);
  k = apply_ltx_rope(ltx_split_heads(k, B, T, H, Dh), rope.first, rope.second);
  v = ltx_split_heads(v, B, T, H, Dh);
  // Unmasked: registers and real tokens all attend to every position.
  Array o = ar::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(b.head_dim)));
  // Back to [B, T, H, Dh], so that the gate of shape [B, T, H, 1] lines up with the heads and the
  // reshape to C joins them. This needs H·Dh = C.
  o = ar::transpose(o, {0, 2, 1, 3});
  if (b.to_gate_logits) {
    // Each head is scaled by 2·sigmoid(logit), between 0 and 2. A logit of 0 gives 1 and leaves
    // the head unchanged.
    o = o * ar::reshape(ar::sigmoid(dense_linear_forward(*b.to_gate_logits, nh)) * Array(2.0f), {B, T, H, 1});
  }
  Array out = h + dense_linear_forward(b.to_out, ar::reshape(o, {B, T, C}));
  Array ff = dense_linear_forward(b.ff_out, ar::activations::gelu_approx(dense_linear_forward(b.ff_in, ltx_rms_norm(out))));
  return out + ff;
}

// projection(stack · scale), with the scale applied to the product instead of the stack: the
// stack of a whole prompt is hundreds of megabytes, its projection a few.
Array scaled_projection(const DenseLinear& projection, const Array& stack, const Array& scale) {
  if (!scale.ok()) return scale;
  // Only a single float32 value can be moved past the product. Any other scale, such as one per
  // channel, has to multiply the stack first.
  if (scale.size() != 1 || scale.dtype() != ar::Dtype::float32) return dense_linear_forward(projection, stack * scale);
  const float s = *scale.item<float>();
  Array wt = ar::transpose(projection.weight);
  // The scale must not touch the bias: addmm gives bias + s·(stack · wt), the same as projecting
  // the scaled stack.
  return projection.bias ? ar::addmm(*projection.bias, stack, wt, s) : ar::matmul(stack, wt) * scale;
}

InferenceResult<LtxConnectorStream> load_stream(const ar::WeightMap& weights, const std::string& stream,
                                                const LtxConfig& config, uint64_t width) {
  const std::string p = "connector";
  LtxConnectorStream s;
  auto proj = load_dense_linear(weights, fmt::format("{}.text_embedding_projection.{}_aggregate_embed", p, stream));
  if (!proj) return std::unexpected(proj.error());
  s.aggregate_embed = std::move(*proj);
  // At least 1, because the width is divided by it below.
  const uint64_t heads = std::max<uint64_t>(config.connector_heads, 1);
  const std::string blocks = fmt::format("{}.{}_embeddings_connector.transformer_1d_blocks.", p, stream);
  // The block count is compared with the config before any block is loaded.
  if (auto n = check_layer_count(weights, blocks, config.connector_blocks); !n) return std::unexpected(n.error());
  for (uint64_t i = 0; i < config.connector_blocks; ++i) {
    auto b = load_ltx_connector_block(
        weights, fmt::format("{}.{}_embeddings_connector.transformer_1d_blocks.{}", p, stream, i), width / heads, heads);
    if (!b) return std::unexpected(b.error());
    s.blocks.push_back(std::move(*b));
  }
  // Registers are optional: their absence is no error, but it changes the path taken in
  // ltx_connector_forward.
  s.learnable_registers = ar::find_weight(weights, fmt::format("{}.{}_embeddings_connector.learnable_registers", p, stream));
  return s;
}

}  // namespace

InferenceResult<LtxConnectorBlock> load_ltx_connector_block(const ar::WeightMap& weights, const std::string& prefix,
                                                            uint64_t head_dim, uint64_t heads) {
  LtxConnectorBlock b;
  b.heads = heads;
  b.head_dim = head_dim;
  const std::string attn = prefix + ".attn1";
  // The gate exists only if its weight does. Once the weight is there, a failure to load the layer
  // fails the whole block.
  if (weights.contains(attn + ".to_gate_logits.weight")) {
    auto g = load_dense_linear(weights, attn + ".to_gate_logits");
    if (!g) return std::unexpected(g.error());
    b.to_gate_logits = std::move(*g);
  }
  // Each pair ties a member to its name suffix. These four layers are required, and the first one
  // that fails ends the load.
  for (auto [layer, name] : {std::pair{&b.to_q, ".to_q"}, {&b.to_k, ".to_k"}, {&b.to_v, ".to_v"}, {&b.to_out, ".to_out.0"}}) {
    auto l = load_dense_linear(weights, attn + name);
    if (!l) return std::unexpected(l.error());
    *layer = std::move(*l);
  }
  b.q_norm = ar::find_weight(weights, attn + ".q_norm.weight");
  b.k_norm = ar::find_weight(weights, attn + ".k_norm.weight");
  auto in = load_dense_linear(weights, prefix + ".ff.net.0.proj");
  if (!in) return std::unexpected(in.error());
  auto out = load_dense_linear(weights, prefix + ".ff.net.2");
  if (!out) return std::unexpected(out.error());
  b.ff_in = std::move(*in);
  b.ff_out = std::move(*out);
  return b;
}

// Both streams take their head and block counts from the same config fields, so the head size
// follows from each stream's width.
InferenceResult<LtxConnector> load_ltx_connector(const ar::WeightMap& weights, const LtxConfig& config) {
  auto video = load_stream(weights, "video", config, config.hidden);
  if (!video) return std::unexpected(video.error());
  auto audio = load_stream(weights, "audio", config, config.audio_hidden);
  if (!audio) return std::unexpected(audio.error());
  return LtxConnector{std::move(*video), std::move(*audio)};
}

// Returns cosine and sine, each [1, heads, length, width / (2·heads)]. The width / 2 frequencies
// are dealt out in consecutive runs, so each head rotates with its own set: width 64 with 4 heads
// gives 32 frequencies, 8 per head.
LtxRopePair ltx_connector_rope(int64_t length, uint64_t heads, uint64_t width) {
  const auto F = static_cast<int64_t>(width / 2);
  if (heads == 0 || F == 0 || width % (2 * heads) != 0) {
    Array bad = errs::failed_array(errs::rope_width(width, 1));
    return {bad, bad};
  }
  // Keeps the exponent's divisor at 1 or more, since a single frequency would otherwise divide 0
  // by 0. With more, the exponents run from 0 to 1 and the frequencies from π/2 to 10000·π/2.
  const int64_t d = F - 1 > 1 ? F - 1 : 1;
  std::vector<float> freqs(static_cast<size_t>(F));
  for (int64_t j = 0; j < F; ++j)
    freqs[j] = std::pow(10000.0f, static_cast<float>(j) / static_cast<float>(d)) * kHalfPi;
  std::vector<float> positions(static_cast<size_t>(std::max<int64_t>(length, 0)));
  // Positions are mapped by a fixed span of 4096 and not by the actual length: 0 gives -1, 2048
  // gives 0. A position therefore has the same angle in a prompt of any length.
  for (int64_t i = 0; i < length; ++i) positions[i] = 2.0f * (static_cast<float>(i) / 4096.0f) - 1.0f;
  Array angles = ar::reshape(Array::from_vector(std::move(positions)), {1, length, 1}) * Array::from_vector(std::move(freqs));
  const auto H = static_cast<int64_t>(heads), half = static_cast<int64_t>(width / (2 * heads));
  auto heads_first = [&](const Array& x) { return ar::transpose(ar::reshape(x, {1, length, H, half}), {0, 2, 1, 3}); };
  return {heads_first(ar::cos(angles)), heads_first(ar::sin(angles))};
}

Array ltx_connector_forward(bool stack_is_zero, const Array& stack, int64_t batch, int64_t tokens,
                            const LtxConnectorStream& connector, const Array& scale, std::string_view stream) {
  if (!stack.ok()) return stack;
  if (stack.ndim() != 3) return errs::failed_array(errs::input_rank("the text stack", 3, stack.ndim()));
  Array h;
  // A stack flagged as zero skips the projection when there are registers, and then neither
  // `tokens` nor the scale matters.
  if (!stack_is_zero) {
    h = scaled_projection(connector.aggregate_embed, stack, scale);
    mlx_ltx::dump_stage(fmt::format("connector_proj_{}", stream), h);
    if (connector.learnable_registers) h = with_registers(h, *connector.learnable_registers, batch, tokens);
  } else if (connector.learnable_registers) {
    // A missing encoder: the registers alone stand for the prompt.
    h = tiled_registers(*connector.learnable_registers, batch, stack.dim(1));
  } else {
    // Without registers even a zero stack is projected, which leaves just the bias, if the layer
    // has one.
    h = scaled_projection(connector.aggregate_embed, stack, scale);
  }
  if (!h.ok()) return h;
  if (h.ndim() != 3) return errs::failed_array(errs::input_rank("the connector state", 3, h.ndim()));
  if (!connector.blocks.empty()) {
    const LtxConnectorBlock& first = connector.blocks.front();
    // The angles are computed once from the first block and reused, so all blocks must share its
    // heads and head size. load_stream ensures this by passing the same values to each.
    const LtxRopePair rope = ltx_connector_rope(h.dim(1), first.heads, first.heads * first.head_dim);
    for (const LtxConnectorBlock& b : connector.blocks) h = connector_block(b, h, rope);
  }
  Array out = ltx_rms_norm(h);
  mlx_ltx::dump_stage(fmt::format("connector_out_{}", stream), out);
  return out;
}

}  // namespace vek::backend
