// The LTX audio path: the audio VAE decoder that turns the generated audio latent into a
// two-channel mel spectrogram, the vocoder that turns the mel into a stereo waveform at 16000
// samples per second, their loaders (stage and block counts found from the weight names), and
// the mux that adds the waveform to a finished MP4 through ffmpeg. Loaded records are read-only
// and may be used from several threads. Array results carry the first failing operation's
// error; loaders, decode_audio_latents and the mux return inference-failed InferenceErrors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// A 1-D [C_out, K, C_in] or 2-D [C_out, kH, kW, C_in] convolution weight as stored, with its
// optional bias.
struct LtxAudioConv {
  array::Array weight;
  std::optional<array::Array> bias;
};

struct LtxAudioResnetBlock {
  LtxAudioConv conv1;
  LtxAudioConv conv2;
  std::optional<LtxAudioConv> nin_shortcut;
};

struct LtxAudioUpStage {
  std::vector<LtxAudioResnetBlock> blocks;
  std::optional<LtxAudioConv> upsample;
};

struct LtxAudioVaeDecoder {
  LtxAudioConv conv_in;
  LtxAudioResnetBlock mid_block_1;
  LtxAudioResnetBlock mid_block_2;
  std::vector<LtxAudioUpStage> up;  // stage order 0 … U − 1; run from the last
  LtxAudioConv conv_out;
  array::Array mean_of_means;  // one value per latent channel
  array::Array std_of_means;
};

// x + sin(α·x)²·β, or x + sin(α·x)² / α without β; α and β broadcast over the channel axis.
struct LtxSnake {
  array::Array alpha;
  std::optional<array::Array> beta;
};

struct LtxVocoderResLayer {
  LtxSnake acts1;
  LtxAudioConv convs1;
  LtxSnake acts2;
  LtxAudioConv convs2;
  int32_t dilation = 1;
};

struct LtxVocoderResBlock {
  std::vector<LtxVocoderResLayer> layers;
};

// A transposed 1-D convolution; the stride is half the kernel size.
struct LtxVocoderUpStage {
  LtxAudioConv conv;
  int32_t stride = 1;
};

struct LtxVocoder {
  LtxAudioConv conv_pre;
  std::vector<LtxVocoderUpStage> ups;
  std::vector<std::vector<LtxVocoderResBlock>> resblocks;  // one list per up stage
  LtxSnake act_post;
  LtxAudioConv conv_post;
};

struct LtxAudioDecoder {
  LtxAudioVaeDecoder audio_vae;
  LtxVocoder vocoder;
};

// The sample rate of the vocoder's waveform.
inline constexpr uint32_t kLtxAudioSampleRate = 16000;

// ---- loading ----
// The audio VAE decoder under "audio_vae." and the vocoder under "vocoder.", from the merged
// weights of the model folder. A missing required key fails with "missing tensor: {key}".
inference::InferenceResult<LtxAudioDecoder> load_ltx_audio_decoder(const array::WeightMap& weights);
inference::InferenceResult<LtxAudioVaeDecoder> load_ltx_audio_vae_decoder(const array::WeightMap& weights);
// Logs the discovered up-stage and residual-block counts.
inference::InferenceResult<LtxVocoder> load_ltx_vocoder(const array::WeightMap& weights);
// "{prefix}.conv1.conv.weight" … "{prefix}.nin_shortcut.conv.bias".
inference::InferenceResult<LtxAudioResnetBlock> load_ltx_audio_resnet_block(const array::WeightMap& weights,
                                                                           const std::string& prefix);
// Residual block `index` under "{prefix}.resblocks.{index}", its layers counted from the names.
inference::InferenceResult<LtxVocoderResBlock> load_ltx_vocoder_res_block(const array::WeightMap& weights,
                                                                         const std::string& prefix, int64_t index);

// ---- decoding ----
// latent [1, A, C] (C = 8 mel channels × frequency bins) -> waveform float32 [1, 2, S].
inference::InferenceResult<array::Array> decode_audio_latents(const LtxAudioDecoder& decoder,
                                                              const array::Array& latent);
// x [B, 8, T, F] -> mel [B, C_o, T', F'].
array::Array ltx_audio_vae_decode(const LtxAudioVaeDecoder& decoder, const array::Array& x);
// x [B, H, W, C] -> [B, H, W, C'].
array::Array ltx_audio_resnet_block(const LtxAudioResnetBlock& block, const array::Array& x);
array::Array ltx_audio_conv2d(const array::Array& x, const LtxAudioConv& conv, int padding);
// mel [B, C_mel, T] -> waveform [B, C_o, S].
array::Array ltx_vocoder(const LtxVocoder& vocoder, const array::Array& mel);
// x [B, L, C] -> [B, L, C].
array::Array ltx_vocoder_res_block(const LtxVocoderResBlock& block, const array::Array& x);
array::Array ltx_conv1d(const array::Array& x, const LtxAudioConv& conv, int padding, int dilation);
array::Array ltx_snake(const array::Array& x, const LtxSnake& snake);

// ---- muxing ----
// Adds the stereo waveform ([2, S] or [1, 2, S], float32) as AAC to the MP4 at `output`,
// replacing it through a file beside it. Values are clamped to [−1, 1], NaN and infinities
// written as silence. On failure `output` is unchanged and no temporary file is left.
inference::InferenceResult<void> mux_audio_into_mp4(const std::filesystem::path& output,
                                                    const array::Array& waveform, uint32_t sample_rate);

}  // namespace vek::backend
