// The LTX audio-video denoiser: a video stream and an audio stream that each attend to
// themselves and to their text context and exchange information through two cross-modal
// attentions per block. One ltx_transformer_forward call is one network evaluation of a
// denoising step. The records are built once per loaded backend and only read afterwards, so
// they may be shared between threads; a forward call keeps nothing. Forward results carry the
// failing operation's error (check with status()); loaders return an inference-failed error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek-models/ltx/detail/ltx_config.hpp"
#include "vek-models/ltx/detail/ltx_layers.hpp"
#include "vek-models/ltx/detail/ltx_rope.hpp"

namespace vek::backend {

struct LtxTransformerBlock {
  LtxAttention attn1;  // video self-attention
  LtxAttention attn2;  // video to its text context
  LtxFeedForward ff;
  array::Array scale_shift_table;         // [9, D]
  array::Array prompt_scale_shift_table;  // [2, D]
  LtxAttention audio_attn1;
  LtxAttention audio_attn2;
  LtxFeedForward audio_ff;
  array::Array audio_scale_shift_table;         // [9, Da]
  array::Array audio_prompt_scale_shift_table;  // [2, Da]
  LtxAttention audio_to_video_attn;  // queries video, keys and values audio
  LtxAttention video_to_audio_attn;  // queries audio, keys and values video
  array::Array scale_shift_table_a2v_ca_audio;  // [5, Da]
  array::Array scale_shift_table_a2v_ca_video;  // [5, D]
};

struct LtxTransformer {
  array::QLinear patchify_proj;  // latent channels -> D
  array::QLinear proj_out;       // D -> latent channels
  LtxAdaLayerNormSingle adaln_single;         // 9·D
  LtxAdaLayerNormSingle prompt_adaln_single;  // 2·D
  array::Array scale_shift_table;             // [2, D]
  DenseLinear audio_patchify_proj;
  DenseLinear audio_proj_out;
  LtxAdaLayerNormSingle audio_adaln_single;         // 9·Da
  LtxAdaLayerNormSingle audio_prompt_adaln_single;  // 2·Da
  array::Array audio_scale_shift_table;             // [2, Da]
  LtxAdaLayerNormSingle av_ca_a2v_gate_adaln_single;           // D
  LtxAdaLayerNormSingle av_ca_v2a_gate_adaln_single;           // Da
  LtxAdaLayerNormSingle av_ca_video_scale_shift_adaln_single;  // 4·D
  LtxAdaLayerNormSingle av_ca_audio_scale_shift_adaln_single;  // 4·Da
  std::vector<LtxTransformerBlock> transformer_blocks;
};

// Blocks "{prefix}.*" with the config's head geometry, query/key norm eps and quantization.
inference::InferenceResult<LtxTransformerBlock> load_ltx_transformer_block(const array::WeightMap& weights,
                                                                           const std::string& prefix,
                                                                           const LtxConfig& config);
// Everything under "transformer.", with config.layers blocks in order.
inference::InferenceResult<LtxTransformer> load_ltx_transformer(const array::WeightMap& weights,
                                                                const LtxConfig& config);

// The modulation parameters of one forward call, shared by every block.
struct LtxBlockParams {
  array::Array video;                   // adaln_single, [B, 9·D] or per token [B, T, 9·D]
  std::optional<array::Array> audio;    // audio_adaln_single
  array::Array prompt;                  // prompt_adaln_single
  std::optional<array::Array> audio_prompt;
  array::Array video_cross;             // av_ca_video_scale_shift_adaln_single
  std::optional<array::Array> audio_cross;
  array::Array a2v_gate;                // av_ca_a2v_gate_adaln_single
  std::optional<array::Array> v2a_gate;
};

// Everything one forward call derives from the noise level: the blocks' parameters and the
// embedded timesteps of the two output stages. `timestep` is [N] or per token [B, T] and
// modulates the video tokens; `sample_timestep` ([N]) modulates the text contexts and the
// audio stream. The audio members are set only `with_audio`.
struct LtxModulation {
  LtxBlockParams blocks;
  array::Array video_embedded;                  // [N or B, (T,) D]
  std::optional<array::Array> audio_embedded;   // [N, Da]
};
LtxModulation ltx_modulation(const LtxTransformer& transformer, const array::Array& timestep,
                             const array::Array& sample_timestep, bool with_audio);

// One block: (video state, audio state when the audio path ran). The audio path runs when the
// audio state, the audio context and params.audio are all present.
std::pair<array::Array, std::optional<array::Array>> ltx_transformer_block(
    const LtxTransformerBlock& block, const array::Array& x, const array::Array& context,
    const std::optional<array::Array>& audio_x, const std::optional<array::Array>& audio_context,
    const LtxBlockParams& params, const LtxRopeTables& rope);

// (table [2, C] + embedded timestep) -> [B, 1 or T, 2, C]: row 0 shift, row 1 scale.
array::Array ltx_output_shift_scale(const array::Array& table, const array::Array& embedded);

struct LtxTransformerOutput {
  array::Array video;                 // [B, T, latent channels]
  std::optional<array::Array> audio;  // [B, Ta, audio latent channels]
  // Nothing, or the first error of the outputs.
  vek::Result<void> status() const;
};

// One evaluation. `timestep` is the noise level σ in [0, 1]: [N] (one per sample, N = 1 or B)
// or [B, T] (one per video token, 0 on conditioning frames). Per-token levels modulate only
// the video tokens; the text contexts and the audio stream are modulated with the per-sample
// level `sample_timestep` ([N]), which defaults to the timestep itself when that is [N] and to
// its maximum over the tokens (the σ of the noisy tokens) when it is [B, T].
LtxTransformerOutput ltx_transformer_forward(const LtxTransformer& transformer, const array::Array& latents,
                                             const array::Array& context, const array::Array& timestep,
                                             const std::optional<array::Array>& audio_latents,
                                             const std::optional<array::Array>& audio_context,
                                             const LtxRopeTables& rope,
                                             const std::optional<array::Array>& sample_timestep = std::nullopt);

}  // namespace vek::backend
