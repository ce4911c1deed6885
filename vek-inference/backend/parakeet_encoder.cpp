// The conformer encoder: convolutional subsampling, 24 conformer layers, the final norm.
#include <algorithm>

#include "vek-array/ops.hpp"
#include "vek-inference/backend/parakeet.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

constexpr float kAttentionScale = 0.088388346f;  // 1 / sqrt(128)
// Added to the running variance before the reciprocal root, so a channel with zero variance is
// scaled by about 316 instead of infinity.
constexpr float kBatchNormEps = 1e-5f;
// Scores of one block of query rows stay near this many floats (64 MiB).
constexpr int64_t kScoreBudget = int64_t{1} << 24;

Array relu(const Array& x) { return ar::maximum(x, Array(0.0f)); }
Array silu(const Array& x) { return ar::multiply(x, ar::sigmoid(x)); }

// The bias rows [1, 8, rows, T] of query frames begin ... begin + rows - 1.
Array position_bias_rows(const ConformerAttention& attn, int64_t begin, int64_t rows, int64_t frames) {
  std::vector<float> distance(static_cast<size_t>(rows * frames));
  // Distances are signed, query minus key, and `begin` keeps them absolute, so a block's rows
  // equal the same rows of the full matrix. With begin = 2 and four frames, the first row is 2, 1,
  // 0, -1.
  for (int64_t i = 0; i < rows; ++i) {
    const float qi = static_cast<float>(begin + i);
    for (int64_t j = 0; j < frames; ++j) distance[static_cast<size_t>(i * frames + j)] = qi - static_cast<float>(j);
  }
  Array r = Array::from_vector(std::move(distance), {rows * frames, 1});
  Array per_head = attn.pos_bias.forward(r);  // [rows * T, heads]
  if (!per_head.ok()) return per_head;
  const int64_t heads = per_head.dim(-1);
  // The heads move to the front after the pair list is folded back to [rows, T, heads]. The
  // leading 1 then lets the same bias broadcast over the batch, since it depends only on
  // distances.
  Array b = ar::transpose(ar::reshape(per_head, {rows, frames, heads}), {2, 0, 1});
  return ar::reshape(b, {1, heads, rows, frames});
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
  // Stride 2 roughly halves the frame count three times. With a kernel of 3 and this padding of 1,
  // 100 frames become 50, 25 and then 13.
  for (int i = 0; i < 3; ++i) x = relu(ar::add(ar::conv1d(x, sub.conv_weight[i], 2, 1, 1, 1), sub.conv_bias[i]));
  return sub.norm.forward(sub.proj.forward(x));
}

// Returns the attention output without the residual, which the layer adds. A positive `block_rows`
// sets how many query frames are scored at once; zero or less picks a size from the score budget.
// The choice affects peak memory, not which frames attend to each other.
Array conformer_attention_forward(const ConformerAttention& attn, const Array& x, int64_t block_rows) {
  if (!x.ok()) return x;
  if (x.ndim() != 3) return Array::failed(Error(fmt::format("[conformer] the input must be [B, T, D], got {}", ar::shape_text(x.shape())), ErrorKind::value));
  const int64_t batch = x.dim(0), frames = x.dim(1);
  Array h = attn.norm.forward(x);
  Array q = split_heads(attn.q_proj.forward(h), batch, frames);
  Array k = split_heads(attn.k_proj.forward(h), batch, frames);
  Array v = split_heads(attn.v_proj.forward(h), batch, frames);
  Array kt = ar::transpose(k, {0, 1, 3, 2});
  // For batch 1, 8 heads and 4096 frames a row costs 32768 scores, so a block gets 512 rows. The
  // inner max avoids division by zero, and the outer one keeps the loop advancing when a single
  // row exceeds the budget.
  if (block_rows <= 0) block_rows = std::max<int64_t>(1, kScoreBudget / std::max<int64_t>(1, batch * kParakeetHeads * frames));
  // Rows of the softmax are independent: blocks of query rows give the whole result in pieces.
  std::vector<Array> pieces;
  for (int64_t begin = 0; begin < frames; begin += block_rows) {
    const int64_t rows = std::min(block_rows, frames - begin);
    // Only the queries are cut. Keys and values stay whole, so a frame in any block still attends
    // over the full sequence.
    Array qb = rows == frames ? q : ar::slice_axis(q, 2, begin, begin + rows);
    Array scores = ar::multiply(ar::matmul(qb, kt), Array(kAttentionScale));
    scores = ar::add(scores, position_bias_rows(attn, begin, rows, frames));
    Array out = ar::matmul(ar::softmax(scores, {-1}), v);
    if (!out.ok()) return out;
    pieces.push_back(std::move(out));
  }
  Array out = pieces.size() == 1 ? pieces[0] : ar::concatenate(pieces, 2);
  out = ar::reshape(ar::transpose(out, {0, 2, 1, 3}), {batch, frames, kParakeetHeads * kParakeetHeadDim});
  return attn.o_proj.forward(out);
}

Array conformer_conv_forward(const ConformerConvModule& c, const Array& x) {
  Array h = c.norm.forward(x);
  h = ar::add(ar::conv1d(h, c.pointwise_conv1_weight, 1, 0, 1, 1), c.pointwise_conv1_bias);
  if (!h.ok()) return h;
  const int64_t half = h.dim(-1) / 2;
  // Gated linear unit: the first half of the channels is scaled by the sigmoid of the second half,
  // so 2C channels leave as C. The depthwise weight must match that halved count.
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
  // With 1024 channels and a last weight dimension of 1 this gives 1024 groups; a last dimension
  // of 1024 gives one ordinary convolution.
  const int groups = static_cast<int>(std::max<int64_t>(1, h.dim(-1) / dw.dim(2)));
  // Padding of (K - 1) / 2 keeps the frame count for an odd kernel, for example 4 on either side
  // for K = 9. The residual sum in the layer needs equal lengths.
  h = ar::add(ar::conv1d(h, dw, 1, static_cast<int>((kernel - 1) / 2), 1, groups), c.depthwise_conv_bias);
  // Batch normalization uses the stored running statistics, so a result does not depend on what
  // else is in the batch.
  h = ar::multiply(ar::multiply(ar::subtract(h, c.batch_norm_running_mean),
                                ar::rsqrt(ar::add(c.batch_norm_running_var, Array(kBatchNormEps)))),
                   c.batch_norm_weight);
  h = silu(ar::add(h, c.batch_norm_bias));
  return ar::add(ar::conv1d(h, c.pointwise_conv2_weight, 1, 0, 1, 1), c.pointwise_conv2_bias);
}

Array conformer_layer_forward(const ConformerLayer& layer, const Array& x_in) {
  const Array half(0.5f);
  // The two feed-forward steps enter at half weight, around attention and convolution. Each later
  // step reads the sum left by the one before it, so their order is part of the model.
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
    // A failed layer ends the loop early; the status is turned into an inference error once, after
    // the final norm.
    if (!x.ok()) break;
  }
  x = enc.final_norm.forward(x);
  if (!x.ok()) return std::unexpected(inference::InferenceError::inference_failed(x.error().message));
  return x;
}

}  // namespace vek::backend
