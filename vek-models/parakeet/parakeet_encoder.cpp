// The conformer encoder: convolutional subsampling, 24 conformer layers, the final norm.
#include <algorithm>

#include "vek-array/ops.hpp"
#include "vek-models/parakeet/parakeet.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

constexpr float kAttentionScale = 0.088388346f;  // 1 / sqrt(128)
constexpr float kBatchNormEps = 1e-5f;
// Scores of one block of query rows stay near this many floats (64 MiB).
constexpr int64_t kScoreBudget = int64_t{1} << 24;

Array relu(const Array& x) { return ar::maximum(x, Array(0.0f)); }

// A kernel-1 convolution with weight [out, 1, in] is a product with the weight's transpose,
// taken straight from the weight's memory.
Array pointwise_conv(const Array& x, const Array& weight, const Array& bias) {
  if (!weight.ok()) return weight;
  if (weight.ndim() != 3 || weight.dim(1) != 1) return ar::add(ar::conv1d(x, weight, 1, 0, 1, 1), bias);
  return ar::addmm(bias, x, ar::transpose(ar::reshape(weight, {weight.dim(0), weight.dim(2)})));
}

// The bias rows [1, heads, rows, T] of query frames begin ... begin + rows - 1: each head's
// weight times the signed distance i - j, plus its bias, broadcast from the distances alone.
Array position_bias_rows(const ConformerAttention& attn, int64_t begin, int64_t rows, int64_t frames) {
  const Array& w = attn.pos_bias.weight;
  if (!w.ok()) return w;
  if (w.ndim() != 2 || w.dim(1) != 1) {
    return Array::failed(Error(fmt::format("[conformer] the position bias weight must be [heads, 1], got {}",
                                           ar::shape_text(w.shape())),
                               ErrorKind::value));
  }
  const Array query = ar::reshape(ar::arange(static_cast<double>(begin), static_cast<double>(begin + rows)), {1, 1, rows, 1});
  const Array key = ar::reshape(ar::arange(0.0, static_cast<double>(frames)), {1, 1, 1, frames});
  const Array per_head = ar::reshape(w, {1, -1, 1, 1});
  Array b = ar::multiply(ar::subtract(query, key), per_head);
  if (attn.pos_bias.bias) b = ar::add(b, ar::reshape(*attn.pos_bias.bias, {1, -1, 1, 1}));
  return b;
}

// [B, T, heads * head_dim] -> [B, heads, T, head_dim].
Array split_heads(const Array& x, int64_t batch, int64_t frames) {
  return ar::transpose(ar::reshape(x, {batch, frames, kParakeetHeads, kParakeetHeadDim}), {0, 2, 1, 3});
}

}  // namespace

Array relative_position_bias(const ConformerAttention& attn, int64_t frames) {
  return position_bias_rows(attn, 0, frames, frames);
}

Array conv_subsampling_forward(const ConvSubsampling& sub, const Array& features) {
  Array x = features;
  for (int i = 0; i < 3; ++i) x = relu(ar::add(ar::conv1d(x, sub.conv_weight[i], 2, 1, 1, 1), sub.conv_bias[i]));
  return sub.norm.forward(sub.proj.forward(x));
}

Array conformer_attention_forward(const ConformerAttention& attn, const Array& x, int64_t block_rows) {
  if (!x.ok()) return x;
  if (x.ndim() != 3) return Array::failed(Error(fmt::format("[conformer] the input must be [B, T, D], got {}", ar::shape_text(x.shape())), ErrorKind::value));
  const int64_t batch = x.dim(0), frames = x.dim(1);
  Array h = attn.norm.forward(x);
  Array q = split_heads(attn.q_proj.forward(h), batch, frames);
  Array k = split_heads(attn.k_proj.forward(h), batch, frames);
  Array v = split_heads(attn.v_proj.forward(h), batch, frames);
  if (block_rows <= 0) block_rows = std::max<int64_t>(1, kScoreBudget / std::max<int64_t>(1, batch * kParakeetHeads * frames));
  // Rows of the softmax are independent: blocks of query rows give the whole result in pieces,
  // so the position bias of one block is all that is ever held.
  std::vector<Array> pieces;
  for (int64_t begin = 0; begin < frames; begin += block_rows) {
    const int64_t rows = std::min(block_rows, frames - begin);
    Array qb = rows == frames ? q : ar::slice_axis(q, 2, begin, begin + rows);
    Array out = ar::scaled_dot_product_attention(qb, k, v, kAttentionScale, position_bias_rows(attn, begin, rows, frames));
    if (!out.ok()) return out;
    pieces.push_back(std::move(out));
  }
  Array out = pieces.size() == 1 ? pieces[0] : ar::concatenate(pieces, 2);
  out = ar::reshape(ar::transpose(out, {0, 2, 1, 3}), {batch, frames, kParakeetHeads * kParakeetHeadDim});
  return attn.o_proj.forward(out);
}

Array conformer_conv_forward(const ConformerConvModule& c, const Array& x) {
  Array h = c.norm.forward(x);
  h = pointwise_conv(h, c.pointwise_conv1_weight, c.pointwise_conv1_bias);
  if (!h.ok()) return h;
  const int64_t half = h.dim(-1) / 2;
  h = ar::multiply(ar::slice_axis(h, -1, 0, half), ar::sigmoid(ar::slice_axis(h, -1, half, h.dim(-1))));
  const Array& dw = c.depthwise_conv_weight;
  if (!dw.ok()) return dw;
  if (dw.ndim() != 3 || dw.dim(2) <= 0) {
    return Array::failed(Error(fmt::format("[conformer] the depthwise weight must be [C, K, C / groups], got {}",
                                           ar::shape_text(dw.shape())),
                               ErrorKind::value));
  }
  // Groups from the weight: a true depthwise weight [C, K, 1] gives one group per channel.
  const int64_t kernel = dw.dim(1);
  const int groups = static_cast<int>(std::max<int64_t>(1, h.dim(-1) / dw.dim(2)));
  // The depthwise bias and the batch norm are one per-channel scale and shift, in one pass.
  const Array scale = ar::multiply(ar::rsqrt(ar::add(c.batch_norm_running_var, Array(kBatchNormEps))), c.batch_norm_weight);
  const Array shift =
      ar::add(ar::multiply(ar::subtract(c.depthwise_conv_bias, c.batch_norm_running_mean), scale), c.batch_norm_bias);
  h = ar::conv1d(h, dw, 1, static_cast<int>((kernel - 1) / 2), 1, groups);
  h = ar::activations::silu(ar::add(ar::multiply(h, scale), shift));
  return pointwise_conv(h, c.pointwise_conv2_weight, c.pointwise_conv2_bias);
}

Array conformer_layer_forward(const ConformerLayer& layer, const Array& x_in) {
  const Array half(0.5f);
  Array x = ar::add(x_in, ar::multiply(half, layer.ff1.forward(x_in)));
  x = ar::add(x, conformer_attention_forward(layer.mhsa, x));
  x = ar::add(x, conformer_conv_forward(layer.conv, x));
  x = ar::add(x, ar::multiply(half, layer.ff2.forward(x)));
  return layer.final_norm.forward(x);
}

InferenceResult<Array> conformer_encoder_forward(const ParakeetBackend& backend, const Array& features) {
  const ConformerEncoder& enc = backend.encoder;
  Array x = conv_subsampling_forward(enc.subsampling, features);
  for (const ConformerLayer& layer : enc.layers) {
    x = conformer_layer_forward(layer, x);
    if (!x.ok()) break;
  }
  x = enc.final_norm.forward(x);
  if (!x.ok()) return inference::failed(x.error());
  return x;
}

}  // namespace vek::backend
