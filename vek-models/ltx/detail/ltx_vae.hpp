// The LTX video VAE: the decoder that turns 128-channel latent video into RGB frames in [0, 1]
// (time ×8 − 7, space ×32) and the encoder that turns a reference picture back into a
// normalised latent. Both are built from one causal 3-D convolution (a sum of 2-D convolutions
// over time taps) and work channels-last inside. A loaded VAE is read-only and may be used from
// several threads; the forward steps read only their arguments. Array results carry the first
// failing operation's error; decode and encode return it as an inference-failed InferenceError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/ltx/detail/ltx_config.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// weight [C_out, kT, kH, kW, C_in], bias [C_out]; kept in the weight file's type.
struct LtxCausalConv3d {
  array::Array weight;
  std::optional<array::Array> bias;
};

// Parameter-free norms, no shortcut: input and output have one channel count.
struct LtxVaeResBlock {
  LtxCausalConv3d conv1;
  LtxCausalConv3d conv2;
};

// (time, height, width) factors, fixed by the loader for each stage.
struct LtxVaeResample {
  LtxCausalConv3d conv;
  std::array<int32_t, 3> factors{1, 1, 1};
};

// One record for the decoder and the encoder: residual groups at stages 0, 2, 4, 6, 8 and
// resamples (up for the decoder, down for the encoder) at stages 1, 3, 5, 7.
struct LtxVideoVae {
  LtxCausalConv3d conv_in;
  LtxCausalConv3d conv_out;
  std::optional<array::Array> mean;  // per latent channel
  std::optional<array::Array> std;
  std::array<LtxVaeResample, 4> resamples;
  std::array<std::vector<LtxVaeResBlock>, 5> groups;
  int32_t latent_channels = 128;  // the encoder keeps this many of its output channels
};

enum class LtxVaeKind { decoder, encoder };

// ---- loading ----
// The VAE of `kind` under `prefix` ("vae_decoder" or "vae_encoder") with the kind's fixed stage
// layout; required keys fail with "missing tensor: {key}", optional ones are taken when present.
inference::InferenceResult<LtxVideoVae> load_ltx_video_vae(const array::WeightMap& weights, const std::string& prefix,
                                                           LtxVaeKind kind, const LtxConfig& config);
// "{prefix}.conv1.conv.weight" … "{prefix}.conv2.conv.bias".
inference::InferenceResult<LtxVaeResBlock> load_ltx_vae_res_block(const array::WeightMap& weights,
                                                                  const std::string& prefix);
// Blocks "{prefix}.up_blocks.{stage}.res_blocks.{j}" (or "down_blocks") for j below count.
inference::InferenceResult<std::vector<LtxVaeResBlock>> load_ltx_vae_up_res_blocks(const array::WeightMap& weights,
                                                                                  const std::string& prefix,
                                                                                  int32_t stage, int32_t count);
inference::InferenceResult<std::vector<LtxVaeResBlock>> load_ltx_vae_down_res_blocks(
    const array::WeightMap& weights, const std::string& prefix, int32_t stage, int32_t count);
// "{prefix}.conv.conv.weight" and its optional bias.
inference::InferenceResult<LtxVaeResample> load_ltx_vae_resample(const array::WeightMap& weights,
                                                                 const std::string& prefix,
                                                                 std::array<int32_t, 3> factors);

// ---- decode and encode ----
// latents [B, C, T, H, W] -> frames [B, 8T − 7, 32H, 32W, 3] in [0, 1].
inference::InferenceResult<array::Array> ltx_vae_decode(const LtxVideoVae& decoder, const array::Array& latents);
// pixels [B, T, H, W, 3] in [−1, 1] (T a multiple of 8, H and W of 32) -> latents
// [B, C, T/8, H/32, W/32].
inference::InferenceResult<array::Array> ltx_vae_encode(const LtxVideoVae& encoder, const array::Array& pixels);

// ---- the steps ----
// x [B, T, H, W, C_in] -> [B, T, H', W', C_out]; output frame t sees input frames t − kT + 1 … t,
// the first frame standing in for those before it.
array::Array ltx_causal_conv3d(const array::Array& x, const LtxCausalConv3d& conv);
// x / sqrt(mean over channels of x² + 1e-8).
array::Array ltx_pixel_norm(const array::Array& x);
array::Array ltx_vae_res_block(const LtxVaeResBlock& block, const array::Array& x);
// Convolution, depth-to-space by the factors, and the first frame dropped when time doubles.
array::Array ltx_vae_upsample(const LtxVaeResample& resample, const array::Array& x);
array::Array ltx_vae_downsample(const LtxVaeResample& resample, const array::Array& x);
// [B, T, H, W, C] -> [B, T/a, H/b, W/c, C·a·b·c]; channel c·abc + i_t·bc + i_h·c + i_w.
array::Array ltx_space_to_depth(const array::Array& x, int32_t a, int32_t b, int32_t c);

}  // namespace vek::backend
