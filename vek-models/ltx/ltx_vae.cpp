// The LTX video VAE: loading the decoder and the encoder with their fixed stage layouts, the
// causal 3-D convolution as a sum of 2-D convolutions, the resamples, and decode and encode.
#include "vek-models/ltx/detail/ltx_vae.hpp"

#include <utility>

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
using ar::Array;
using inference::InferenceResult;

namespace {

// The stage layout of one kind: block counts of the groups at stages 0, 2, 4, 6, 8 and the
// factors of the resamples at stages 1, 3, 5, 7.
struct StageLayout {
  // The key segment between the prefix and the stage number, as in "vae_decoder.up_blocks.6".
  std::string_view stage_word;
  std::string_view mean_suffix;
  std::string_view std_suffix;
  // Indexed by stage / 2, so stage 6 reads entry 3.
  std::array<int32_t, 5> blocks;
  // Each triple is time, height, width. Stage / 2 picks the entry here too, so stage 5 reads entry
  // 2.
  std::array<std::array<int32_t, 3>, 4> factors;
};

// Over the four resamples time grows by 2·2·2·1 and each side by 2·2·1·2 = 8; unpatchify then
// multiplies the sides by 4, so one latent cell covers 32 × 32 pixels. Since each doubling of time
// drops a frame, 6 latent frames become 11, 21 and then 41.
constexpr StageLayout kDecoderLayout{
    "up_blocks", "mean", "std", {2, 2, 4, 6, 4}, {{{2, 2, 2}, {2, 2, 2}, {2, 1, 1}, {1, 2, 2}}}};
// The decoder's counts and factors in reverse order. Time shrinks by 8 in all and each side by 8,
// after the 4 × 4 patching in ltx_vae_encode.
constexpr StageLayout kEncoderLayout{"down_blocks",
                                     "_mean_of_means",
                                     "_std_of_means",
                                     {4, 6, 4, 2, 2},
                                     {{{1, 2, 2}, {2, 1, 1}, {2, 2, 2}, {2, 2, 2}}}};

// "{prefix}.conv.weight" (required) and "{prefix}.conv.bias".
InferenceResult<LtxCausalConv3d> load_conv(const ar::WeightMap& w, const std::string& prefix) {
  auto weight = mlx_ltx::get_tensor(w, prefix + ".conv.weight");
  if (!weight) return std::unexpected(weight.error());
  return LtxCausalConv3d{std::move(*weight), ar::find_weight(w, prefix + ".conv.bias")};
}

// Block j of stage 6 is read under "{prefix}.{stage_word}.6.res_blocks.{j}". The first block that
// fails ends the load with its own error, so a partly filled group is not returned.
InferenceResult<std::vector<LtxVaeResBlock>> load_res_blocks(const ar::WeightMap& w, const std::string& prefix,
                                                             std::string_view stage_word, int32_t stage,
                                                             int32_t count) {
  std::vector<LtxVaeResBlock> blocks;
  for (int32_t j = 0; j < count; ++j) {
    auto block = load_ltx_vae_res_block(w, fmt::format("{}.{}.{}.res_blocks.{}", prefix, stage_word, stage, j));
    if (!block) return std::unexpected(block.error());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Wraps the error in an Array, because the step functions return plain arrays; callers find it
// through ok().
Array rank_failure(std::string_view what, int64_t want, int64_t have) {
  return Array::failed(Error(flux_errors::bad_rank(what, want, have)));
}

Array silu(const Array& x) { return ar::activations::silu(x); }

// A statistic of C values as [1, 1, 1, 1, C], to meet channels-last video.
Array per_channel(const Array& stat) { return ar::reshape(stat, {1, 1, 1, 1, -1}); }

// Turns the error state an Array carries into an InferenceResult error, so the chains in decode
// and encode can end with one check.
InferenceResult<Array> finished(Array x) {
  if (!x.ok()) return flux_errors::failed(x.error());
  return x;
}

// RGB out of the 48 channels of the last convolution: pixel (4h + q, 4w + p) of colour c is
// channel c·16 + p·4 + q.
Array unpatchify(const Array& x) {
  if (!x.ok()) return x;
  const int64_t B = x.dim(0), T = x.dim(1), H = x.dim(2), W = x.dim(3);
  // The 48 channels split as 3 colours · 4 · 4. Channel 22 = 1·16 + 1·4 + 2 is colour 1 with p = 1
  // and q = 2, so it lands at row 4h + 2, column 4w + 1.
  Array y = ar::reshape(x, {B, T, H, W, 3, 4, 4});
  // Puts q right after H and p right after W; only neighbouring axes can be merged by the reshape
  // below.
  y = ar::transpose(y, {0, 1, 2, 6, 3, 5, 4});
  return ar::reshape(y, {B, T, 4 * H, 4 * W, 3});
}

}  // namespace

// ---- loading ----

InferenceResult<LtxVaeResBlock> load_ltx_vae_res_block(const ar::WeightMap& w, const std::string& prefix) {
  auto conv1 = load_conv(w, prefix + ".conv1");
  if (!conv1) return std::unexpected(conv1.error());
  auto conv2 = load_conv(w, prefix + ".conv2");
  if (!conv2) return std::unexpected(conv2.error());
  return LtxVaeResBlock{std::move(*conv1), std::move(*conv2)};
}

InferenceResult<std::vector<LtxVaeResBlock>> load_ltx_vae_up_res_blocks(const ar::WeightMap& w,
                                                                       const std::string& prefix, int32_t stage,
                                                                       int32_t count) {
  return load_res_blocks(w, prefix, "up_blocks", stage, count);
}

InferenceResult<std::vector<LtxVaeResBlock>> load_ltx_vae_down_res_blocks(const ar::WeightMap& w,
                                                                         const std::string& prefix, int32_t stage,
                                                                         int32_t count) {
  return load_res_blocks(w, prefix, "down_blocks", stage, count);
}

// load_conv adds its own ".conv", so the weight key ends in ".conv.conv.weight".
InferenceResult<LtxVaeResample> load_ltx_vae_resample(const ar::WeightMap& w, const std::string& prefix,
                                                      std::array<int32_t, 3> factors) {
  auto conv = load_conv(w, prefix + ".conv");
  if (!conv) return std::unexpected(conv.error());
  return LtxVaeResample{std::move(*conv), factors};
}

InferenceResult<LtxVideoVae> load_ltx_video_vae(const ar::WeightMap& w, const std::string& prefix, LtxVaeKind kind,
                                                const LtxConfig& config) {
  const StageLayout& layout = kind == LtxVaeKind::decoder ? kDecoderLayout : kEncoderLayout;
  LtxVideoVae vae;
  // Only encoding reads this, to cut the channels of its last convolution down to the latent ones.
  vae.latent_channels = static_cast<int32_t>(config.latent_channels);
  auto conv_in = load_conv(w, prefix + ".conv_in");
  if (!conv_in) return std::unexpected(conv_in.error());
  vae.conv_in = std::move(*conv_in);
  auto conv_out = load_conv(w, prefix + ".conv_out");
  if (!conv_out) return std::unexpected(conv_out.error());
  vae.conv_out = std::move(*conv_out);
  // A missing statistic does not fail the load. Decode and encode apply the pair only when both
  // are there, so one alone has no effect.
  vae.mean = ar::find_weight(w, fmt::format("{}.per_channel_statistics.{}", prefix, layout.mean_suffix));
  vae.std = ar::find_weight(w, fmt::format("{}.per_channel_statistics.{}", prefix, layout.std_suffix));
  // Even stages are block groups and odd ones resamples, and halving the stage gives the slot in
  // either array: stage 6 fills groups[3], stage 7 fills resamples[3].
  for (int32_t stage = 0; stage < 9; ++stage) {
    if (stage % 2 == 0) {
      auto blocks = load_res_blocks(w, prefix, layout.stage_word, stage, layout.blocks[stage / 2]);
      if (!blocks) return std::unexpected(blocks.error());
      vae.groups[stage / 2] = std::move(*blocks);
    } else {
      auto resample = load_ltx_vae_resample(w, fmt::format("{}.{}.{}", prefix, layout.stage_word, stage),
                                            layout.factors[stage / 2]);
      if (!resample) return std::unexpected(resample.error());
      vae.resamples[stage / 2] = std::move(*resample);
    }
  }
  return vae;
}

// ---- the steps ----

Array ltx_causal_conv3d(const Array& x, const LtxCausalConv3d& conv) {
  // Errors in the input or weight are handed on before any dimension is read, which lets callers
  // chain steps without checking each one.
  if (!x.ok()) return x;
  if (!conv.weight.ok()) return conv.weight;
  if (x.ndim() != 5) return rank_failure("the video VAE input", 5, x.ndim());
  if (conv.weight.ndim() != 5) return rank_failure("a video VAE convolution weight", 5, conv.weight.ndim());
  const int64_t B = x.dim(0), T = x.dim(1), H = x.dim(2), W = x.dim(3), C_in = x.dim(4);
  const int64_t C_out = conv.weight.dim(0), kT = conv.weight.dim(1), kH = conv.weight.dim(2),
                kW = conv.weight.dim(3);
  // The first frame stands for the frames before the video, so no output sees the future.
  Array ext = kT >= 2 ? ar::concatenate({ar::repeat(ar::slice_axis(x, 1, 0, 1), kT - 1, 1), x}, 1) : x;
  // Half the kernel on each side keeps H and W for odd kernels: 3 taps get a border of 1.
  const std::pair<int, int> border{static_cast<int>(kH / 2), static_cast<int>(kW / 2)};
  Array sum;
  // Output frame t is the sum over i of tap i applied to ext[t + i]. With kT = 3 and frames f0,
  // f1, ext is f0 f0 f0 f1: taps 0 and 1 see (f0, f0) and tap 2 sees (f0, f1), so the last tap
  // always meets the current frame.
  for (int64_t i = 0; i < kT; ++i) {
    Array w_i = ar::reshape(ar::slice_axis(conv.weight, 1, i, i + 1), {C_out, kH, kW, conv.weight.dim(4)});
    // Time is folded into the batch, so one 2-D convolution handles all T frames for this tap.
    Array x_i = ar::reshape(ar::slice_axis(ext, 1, i, i + T), {B * T, H, W, C_in});
    Array y_i = ar::conv2d(x_i, w_i, {1, 1}, border);
    sum = i == 0 ? y_i : sum + y_i;
  }
  // Added once after the loop; inside it the bias would count kT times.
  if (conv.bias) sum = sum + ar::reshape(*conv.bias, {1, 1, 1, C_out});
  if (!sum.ok()) return sum;
  // Height and width come from the result, not the input, because an even kernel changes them: 2
  // taps with a border of 1 give H + 1.
  return ar::reshape(sum, {B, T, sum.dim(1), sum.dim(2), C_out});
}

Array ltx_pixel_norm(const Array& x) {
  if (!x.ok()) return x;
  if (x.ndim() < 1) return rank_failure("the pixel norm input", 5, x.ndim());
  // The scale is all ones, so nothing is learned here: each position is divided by the root mean
  // square of its channels. The epsilon keeps an all-zero position from dividing by zero.
  return ar::rms_norm(x, cached_ones(static_cast<int32_t>(x.dim(-1))), 1e-8f);
}

// The shortcut adds x with no projection, so conv2 has to give back the channel count of x.
Array ltx_vae_res_block(const LtxVaeResBlock& block, const Array& x) {
  Array h = ltx_causal_conv3d(silu(ltx_pixel_norm(x)), block.conv1);
  h = ltx_causal_conv3d(silu(ltx_pixel_norm(h)), block.conv2);
  return x + h;
}

Array ltx_vae_upsample(const LtxVaeResample& resample, const Array& x) {
  Array y = ltx_causal_conv3d(x, resample.conv);
  if (!y.ok()) return y;
  const auto [ft, fh, fw] = resample.factors;
  const int64_t B = y.dim(0), T = y.dim(1), H = y.dim(2), W = y.dim(3), K = y.dim(4);
  // The convolution has already widened the channels to C · ft · fh · fw. With factors {2, 2, 2},
  // K = 16 leaves C = 2; a K that the product does not divide makes the reshape below fail on its
  // element count.
  const int64_t C = K / (ft * fh * fw);
  y = ar::reshape(y, {B, T, H, W, C, ft, fh, fw});
  // Moves each factor directly behind the axis it enlarges, giving B, T, ft, H, fh, W, fw, C, so
  // that merging the pairs interleaves the new positions.
  y = ar::transpose(y, {0, 1, 5, 2, 6, 3, 7, 4});
  y = ar::reshape(y, {B, T * ft, H * fh, W * fw, C});
  // Doubling time makes two frames of the first latent; only the second stands.
  if (ft >= 2) y = ar::contiguous(ar::slice_axis(y, 1, 1, T * ft));
  return y;
}

// Packs each a × b × c block of positions into the channels, with the old channel as the
// slowest-varying part. This is the layout ltx_vae_upsample unpacks, so the two undo each other
// when no frame is dropped.
Array ltx_space_to_depth(const Array& x, int32_t a, int32_t b, int32_t c) {
  if (!x.ok()) return x;
  if (x.ndim() != 5) return rank_failure("the space-to-depth input", 5, x.ndim());
  const int64_t B = x.dim(0), T = x.dim(1), H = x.dim(2), W = x.dim(3), C = x.dim(4);
  // The divisions round down, and that is what refuses a size that does not divide: 9 frames with
  // a = 2 ask for 4 · 2 = 8, and the reshape fails on the element count.
  Array y = ar::reshape(x, {B, T / a, a, H / b, b, W / c, c, C});
  y = ar::transpose(y, {0, 1, 3, 5, 7, 2, 4, 6});
  return ar::reshape(y, {B, T / a, H / b, W / c, C * a * b * c});
}

// The convolution runs before the packing, so the output has ft · fh · fw times the channels of
// the convolution. No frame is added or dropped: three halvings take 8 frames to 4, 2 and 1, and T
// must be a multiple of 8.
Array ltx_vae_downsample(const LtxVaeResample& resample, const Array& x) {
  const auto [ft, fh, fw] = resample.factors;
  return ltx_space_to_depth(ltx_causal_conv3d(x, resample.conv), ft, fh, fw);
}

// ---- decode and encode ----

InferenceResult<Array> ltx_vae_decode(const LtxVideoVae& decoder, const Array& latents) {
  if (!latents.ok()) return flux_errors::failed(latents.error());
  if (latents.ndim() != 5) return flux_errors::failed(flux_errors::bad_rank("the video latents", 5, latents.ndim()));
  // From [B, C, T, H, W] to channels-last, which all the steps below expect.
  Array x = ar::transpose(latents, {0, 2, 3, 4, 1});
  // Undoes the normalisation that ltx_vae_encode applies at its end.
  if (decoder.mean && decoder.std) x = x * per_channel(*decoder.std) + per_channel(*decoder.mean);
  x = ltx_causal_conv3d(x, decoder.conv_in);
  for (size_t g = 0; g < decoder.groups.size(); ++g) {
    for (const LtxVaeResBlock& block : decoder.groups[g]) x = ltx_vae_res_block(block, x);
    // There is one resample fewer than groups, so the last group goes straight to the output.
    if (g < decoder.resamples.size()) x = ltx_vae_upsample(decoder.resamples[g], x);
  }
  x = ltx_causal_conv3d(silu(ltx_pixel_norm(x)), decoder.conv_out);
  x = unpatchify(x);
  // Maps [-1, 1] to [0, 1]: -1 gives 0 and 0 gives 0.5. The last convolution is unbounded, hence
  // the clamp after it.
  x = (x + Array(1.0f)) * Array(0.5f);
  return finished(ar::minimum(ar::maximum(x, Array(0.0f)), Array(1.0f)));
}

InferenceResult<Array> ltx_vae_encode(const LtxVideoVae& encoder, const Array& pixels) {
  if (!pixels.ok()) return flux_errors::failed(pixels.error());
  if (pixels.ndim() != 5) return flux_errors::failed(flux_errors::bad_rank("the video pixels", 5, pixels.ndim()));
  Array x = ar::contiguous(ltx_space_to_depth(pixels, 1, 4, 4));
  x = ltx_causal_conv3d(x, encoder.conv_in);
  for (size_t g = 0; g < encoder.groups.size(); ++g) {
    for (const LtxVaeResBlock& block : encoder.groups[g]) x = ltx_vae_res_block(block, x);
    if (g < encoder.resamples.size()) x = ltx_vae_downsample(encoder.resamples[g], x);
  }
  x = ltx_causal_conv3d(silu(ltx_pixel_norm(x)), encoder.conv_out);
  // Checked here because the channel count is read next.
  if (!x.ok()) return flux_errors::failed(x.error());
  // The channels past the latent ones (the spread of the posterior) are not used.
  if (x.dim(4) < encoder.latent_channels) {
    return flux_errors::failed(fmt::format("the video VAE encoder gives {} channels, fewer than the {} latent channels",
                                           x.dim(4), encoder.latent_channels));
  }
  x = ar::slice_axis(x, 4, 0, encoder.latent_channels);
  // Has to follow the cut above, since the statistics hold one value per latent channel.
  if (encoder.mean && encoder.std) x = (x - per_channel(*encoder.mean)) / per_channel(*encoder.std);
  // Back to [B, C, T, H, W], the order ltx_vae_decode takes.
  return finished(ar::contiguous(ar::transpose(x, {0, 4, 1, 2, 3})));
}

}  // namespace vek::backend
