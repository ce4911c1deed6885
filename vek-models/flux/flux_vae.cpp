// The Flux VAE decoder: loading its convolutions, normalisations, residual and up blocks (their
// counts found from the weight names), and decoding latents into RGB values in [0, 1].
#include <cmath>

#include "vek-array/ops.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

// Has no trailing dot, so each user adds its own, as in ".conv_in" or ".up_blocks.".
const std::string kPrefix = "vae.decoder";

// The weight is required and its absence ends the load, while a missing bias is kept as an empty
// optional that flux_conv2d skips.
InferenceResult<FluxConv> load_conv(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_flux::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return FluxConv{std::move(*weight), ar::find_weight(w, prefix + ".bias")};
}

// Here a missing weight means that the model has no such layer, which is no error. The callers
// keep the empty optional and the forward pass tests it.
std::optional<FluxConv> optional_conv(const WeightMap& w, const std::string& prefix) {
  auto weight = ar::find_weight(w, prefix + ".weight");
  if (!weight) return std::nullopt;
  return FluxConv{std::move(*weight), ar::find_weight(w, prefix + ".bias")};
}

InferenceResult<FluxMidAttention> load_mid_attention(const WeightMap& w, const std::string& p) {
  FluxMidAttention a;
  auto gn = load_flux_group_norm(w, p + ".group_norm");
  if (!gn) return std::unexpected(gn.error());
  a.group_norm = std::move(*gn);
  const QuantConfig q{64, 4};
  // The first element spells out std::pair so that the element type is deduced from it and the
  // braced ones convert to it. The pointers aim into the local a, and the first projection that
  // fails to load ends the function.
  for (auto [name, dst] : {std::pair{".to_q", &a.to_q}, {".to_k", &a.to_k}, {".to_v", &a.to_v}, {".to_out.0", &a.to_out}}) {
    auto l = load_flux_qlinear(w, p + name, q);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  return a;
}

// Every pixel as a 2 × 2 square: [B, H, W, C] -> [B, 2H, 2W, C].
Array nearest_double(const Array& x) {
  // A failed array is returned as it came, before its dimensions are read.
  if (!x.ok()) return x;
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Array r = ar::reshape(x, {B, H, 1, W, C});
  // Joining along the inserted axis of size 1 puts each row next to its copy: rows a, b become a,
  // a, b, b. Joining along axis 1 itself would give a, b, a, b and repeat the whole image. The
  // next two steps do the same for the columns.
  r = ar::reshape(ar::concatenate({r, r}, 2), {B, 2 * H, W, C});
  r = ar::reshape(r, {B, 2 * H, W, 1, C});
  return ar::reshape(ar::concatenate({r, r}, 3), {B, 2 * H, 2 * W, C});
}

// Single-head self-attention in which each pixel is a token, added to its input as a residual. The
// score matrix has (H · W)² entries per image, so a 64 × 64 feature map gives 4096 tokens and
// about 16.8 million scores.
Array mid_attention(const FluxMidAttention& a, const Array& x) {
  if (!x.ok()) return x;
  if (x.ndim() != 4) return Array::failed(Error(flux_errors::bad_rank("the VAE features", 4, x.ndim())));
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
  Array y = ar::reshape(flux_group_norm(a.group_norm, x), {B, H * W, C});
  Array q = ar::qlinear_forward(a.to_q, y), k = ar::qlinear_forward(a.to_k, y), v = ar::qlinear_forward(a.to_v, y);
  // With one head the key width is the full channel count, so the scale is 1 / sqrt(C), about
  // 0.044 for 512 channels. The softmax then runs over the last axis, the keys.
  Array scores = ar::matmul(q, ar::transpose(k, {0, 2, 1})) * Array(1.0f / std::sqrt(static_cast<float>(C)));
  Array o = ar::qlinear_forward(a.to_out, ar::matmul(ar::softmax(scores, {-1}), v));
  // The tokens were flattened row by row, so the same order of axes puts each one back on its
  // pixel.
  return x + ar::reshape(o, {B, H, W, C});
}

}  // namespace

// The 32 groups and the epsilon are fixed here and not read from the weights, so the channel count
// of each layer must be a multiple of 32.
InferenceResult<FluxGroupNorm> load_flux_group_norm(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_flux::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return FluxGroupNorm{std::move(*weight), ar::find_weight(w, prefix + ".bias"), 32, 1e-6f};
}

// Without a conv_shortcut weight the block adds its input unchanged, which requires conv2 to give
// as many channels as the block receives.
InferenceResult<FluxResnetBlock> load_flux_resnet_block(const WeightMap& w, const std::string& p) {
  FluxResnetBlock r;
  auto n1 = load_flux_group_norm(w, p + ".norm1");
  if (!n1) return std::unexpected(n1.error());
  r.norm1 = std::move(*n1);
  auto c1 = load_conv(w, p + ".conv1");
  if (!c1) return std::unexpected(c1.error());
  r.conv1 = std::move(*c1);
  auto n2 = load_flux_group_norm(w, p + ".norm2");
  if (!n2) return std::unexpected(n2.error());
  r.norm2 = std::move(*n2);
  auto c2 = load_conv(w, p + ".conv2");
  if (!c2) return std::unexpected(c2.error());
  r.conv2 = std::move(*c2);
  r.conv_shortcut = optional_conv(w, p + ".conv_shortcut");
  return r;
}

// The fixed parts load first and the up blocks follow, with both of their counts taken from the
// weight names. The first tensor that cannot be loaded ends the load with its error, and no
// partial decoder is returned.
InferenceResult<FluxVaeDecoder> load_flux_vae_decoder(const WeightMap& w, const FluxConfig&) {
  FluxVaeDecoder d;
  auto conv_in = load_conv(w, kPrefix + ".conv_in");
  if (!conv_in) return std::unexpected(conv_in.error());
  d.conv_in = std::move(*conv_in);
  auto conv_out = load_conv(w, kPrefix + ".conv_out");
  if (!conv_out) return std::unexpected(conv_out.error());
  d.conv_out = std::move(*conv_out);
  auto norm_out = load_flux_group_norm(w, kPrefix + ".conv_norm_out");
  if (!norm_out) return std::unexpected(norm_out.error());
  d.conv_norm_out = std::move(*norm_out);
  auto mid0 = load_flux_resnet_block(w, kPrefix + ".mid_block.resnets.0");
  if (!mid0) return std::unexpected(mid0.error());
  d.mid_resnet_0 = std::move(*mid0);
  auto attn = load_mid_attention(w, kPrefix + ".mid_block.attentions.0");
  if (!attn) return std::unexpected(attn.error());
  d.mid_attention = std::move(*attn);
  auto mid1 = load_flux_resnet_block(w, kPrefix + ".mid_block.resnets.1");
  if (!mid1) return std::unexpected(mid1.error());
  d.mid_resnet_1 = std::move(*mid1);
  const uint64_t ups = ar::count_weight_indices(w, kPrefix + ".up_blocks.");
  for (uint64_t u = 0; u < ups; ++u) {
    const std::string p = fmt::format("{}.up_blocks.{}", kPrefix, u);
    FluxUpBlock block;
    const uint64_t resnets = ar::count_weight_indices(w, p + ".resnets.");
    for (uint64_t j = 0; j < resnets; ++j) {
      auto r = load_flux_resnet_block(w, fmt::format("{}.resnets.{}", p, j));
      if (!r) return std::unexpected(r.error());
      block.resnets.push_back(std::move(*r));
    }
    // A block without this convolution keeps its resolution, since flux_vae_decode doubles the
    // image only where an upsampler is present.
    block.upsampler = optional_conv(w, p + ".upsamplers.0.conv");
    d.up_blocks.push_back(std::move(block));
  }
  return d;
}

// The stride is 1, so a side becomes H + 2 · border - k + 1 for a kernel of side k: border 1 with
// k = 3 keeps 64 at 64, and border 0 does the same for k = 1.
Array flux_conv2d(const Array& x, const FluxConv& c, int border) {
  Array y = ar::conv2d(x, c.weight, {1, 1}, {border, border});
  return c.bias ? y + *c.bias : y;
}

Array flux_group_norm(const FluxGroupNorm& g, const Array& x) {
  if (!x.ok()) return x;
  if (x.ndim() < 2) return Array::failed(Error(flux_errors::bad_rank("the group norm input", 4, x.ndim())));
  const ar::Shape s = x.shape();
  // The channels are the last axis. With C = 512 and 32 groups each group has 16 neighbouring
  // channels.
  const int64_t C = s.back(), G = g.groups;
  // The statistics of a group cover every position of the image, as the checkpoints were
  // trained with; per-position statistics would normalise each pixel on its own.
  Array xg = ar::reshape(x, {s[0], -1, G, C / G});
  // Axes 1 and 3 are the positions and the channels inside a group. Keeping them as size 1 lets
  // the mean broadcast against xg.
  Array d = xg - ar::mean(xg, {1, 3}, true);
  Array v = ar::mean(d * d, {1, 3}, true);
  // The epsilon sits inside the root, so a constant group, with d and v both zero, gives 0 · 1000
  // = 0 and not a division by zero. Back in the input's shape, the weight scales each channel.
  Array y = ar::reshape(d * ar::rsqrt(v + Array(g.eps)), s) * g.weight;
  return g.bias ? y + *g.bias : y;
}

Array flux_resnet_block(const FluxResnetBlock& r, const Array& x) {
  Array h = flux_conv2d(flux_silu(flux_group_norm(r.norm1, x)), r.conv1, 1);
  h = flux_conv2d(flux_silu(flux_group_norm(r.norm2, h)), r.conv2, 1);
  // The shortcut runs without a border, so a 1 × 1 kernel keeps the image size and the sum below
  // lines up.
  Array s = r.conv_shortcut ? flux_conv2d(x, *r.conv_shortcut, 0) : x;
  return s + h;
}

// Takes latents as [B, C, H, W] and returns the image channel-last, as [B, H, W, C]. The result
// can be a failed Array, so the caller has to check it.
Array flux_vae_decode(const FluxVaeDecoder& d, const Array& z) {
  if (!z.ok()) return z;
  if (z.ndim() != 4) return Array::failed(Error(flux_errors::bad_rank("the latents", 4, z.ndim())));
  Array x = flux_conv2d(ar::transpose(z, {0, 2, 3, 1}), d.conv_in, 1);
  x = flux_resnet_block(d.mid_resnet_0, x);
  x = mid_attention(d.mid_attention, x);
  x = flux_resnet_block(d.mid_resnet_1, x);
  for (const FluxUpBlock& up : d.up_blocks) {
    for (const FluxResnetBlock& r : up.resnets) x = flux_resnet_block(r, x);
    // The image is doubled before the convolution, which then smooths the repeated pixels. Three
    // blocks with an upsampler take a 64 × 64 latent to 512 × 512.
    if (up.upsampler) x = flux_conv2d(nearest_double(x), *up.upsampler, 1);
  }
  x = flux_conv2d(flux_silu(flux_group_norm(d.conv_norm_out, x)), d.conv_out, 1);
  // Maps the range [-1, 1] to [0, 1]: -1 gives 0, 0 gives 0.5, and an overshoot of 1.2 gives 1.1
  // and is cut to 1.
  return ar::clip(x * Array(0.5f) + Array(0.5f), Array(0.0f), Array(1.0f));
}

}  // namespace vek::backend
