// The steps of Flux loading and generation, each usable alone: the layer loaders, the layers
// of the transformer, the text encoders, the VAE decoder and the small operations of the
// sampler. flux_load_model and flux_generate_image are these steps in a row; the tests and the
// benchmark call them one by one. Array results carry the failing operation's error; loaders
// and host-side steps return it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vek-models/flux/flux.hpp"

namespace vek::backend {

using RopeTables = std::pair<Array, Array>;  // (cos, sin)

// The working memory a Flux render of width × height holds at once, at least (saturating): the
// larger of the VAE's mid-block attention (scores and probabilities over every latent position,
// quadratic in the pixels), its full-resolution feature maps and the transformer's activations.
uint64_t flux_working_bytes(uint32_t width, uint32_t height);

// ---- layer loaders ----
InferenceResult<QLinear> load_flux_qlinear(const WeightMap& weights, const std::string& prefix,
                                           const std::optional<QuantConfig>& quant);
InferenceResult<FluxModulation> load_flux_modulation(const WeightMap& weights, const std::string& prefix,
                                                     const std::optional<QuantConfig>& quant, uint32_t chunks);
InferenceResult<FluxMlpEmbedder> load_flux_mlp_embedder(const WeightMap& weights, const std::string& prefix,
                                                        const std::optional<QuantConfig>& quant);
InferenceResult<FluxFeedForward> load_flux_feed_forward(const WeightMap& weights, const std::string& prefix,
                                                        const std::optional<QuantConfig>& quant, int gelu);
InferenceResult<FluxJointBlock> load_flux_joint_block(const WeightMap& weights, const std::string& prefix,
                                                      const FluxConfig& config);
InferenceResult<FluxTransformer> load_flux_transformer(const WeightMap& weights, const FluxConfig& config);
InferenceResult<ClipLayerNorm> load_clip_layer_norm(const WeightMap& weights, const std::string& prefix);
InferenceResult<ClipTextEncoder> load_clip_text_encoder(const WeightMap& weights, const FluxConfig& config);
InferenceResult<T5RmsNorm> load_t5_rms_norm(const WeightMap& weights, const std::string& prefix);
InferenceResult<T5Encoder> load_t5_encoder(const WeightMap& weights, const FluxConfig& config);
InferenceResult<FluxGroupNorm> load_flux_group_norm(const WeightMap& weights, const std::string& prefix);
InferenceResult<FluxResnetBlock> load_flux_resnet_block(const WeightMap& weights, const std::string& prefix);
InferenceResult<FluxVaeDecoder> load_flux_vae_decoder(const WeightMap& weights, const FluxConfig& config);
// Every component from weights already loaded, without the tokenizers.
InferenceResult<FluxBackend> build_flux_backend(const WeightMap& weights, const FluxConfig& config);

// ---- activations and normalisations ----
Array flux_silu(const Array& x);
Array flux_gelu_exact(const Array& x);
Array flux_gelu_tanh(const Array& x);
// Over the last axis without weight or bias, statistics in float32, back to x's type.
Array flux_layer_norm(const Array& x);
Array flux_rms_norm(const Array& weight, const Array& x);
Array clip_layer_norm(const ClipLayerNorm& norm, const Array& x);
Array t5_rms_norm(const T5RmsNorm& norm, const Array& x);

// ---- transformer layers ----
std::vector<Array> flux_modulation(const FluxModulation& modulation, const Array& vec);
Array flux_mlp_embedder(const FluxMlpEmbedder& embedder, const Array& x);
Array flux_feed_forward(const FluxFeedForward& ff, const Array& x);
// [B, L, H·D] -> [B, H, L, D].
Array flux_split_heads(const Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim);
// (cos, sin) [1, L, d/2] of the positions with ω_i = 1 / 10000^(2i/d).
RopeTables build_flux_rope(const std::vector<float>& positions, int64_t d);
// Interleaved pairs of x [B, H, L, D] rotated; float32.
Array apply_flux_rope(const Array& x, const RopeTables& tables);
// (image output [B, M, C], text output [B, N, C]).
std::pair<Array, Array> flux_joint_attention(const FluxJointAttention& attention, const Array& x, const Array& c,
                                             const RopeTables& tables);
// One double block: (image stream, text stream) after it.
std::pair<Array, Array> flux_joint_block_forward(const FluxJointBlock& block, const Array& x, const Array& c,
                                                 const Array& vec, const RopeTables& tables, size_t index);
// One single block over the joint stream h [B, N + M, C].
Array flux_single_block_forward(const FluxSingleBlock& block, const Array& h, const Array& vec,
                                const RopeTables& tables);
// The velocity [1, M, 64] of the packed latents [1, M, 64].
Array flux_transformer_forward(const FluxTransformer& transformer, const Array& latents, const Array& text_states,
                               const Array& pooled_text, const Array& timestep_embedding,
                               const Array& guidance_embedding, const RopeTables& tables);

// ---- text encoders ----
struct FluxPromptIds {
  std::vector<uint32_t> clip_list;  // 77 ids, kept for the pooled position
  Array clip_ids;                   // int32 [1, 77]
  Array t5_ids;                     // int32 [1, 512]
};
InferenceResult<FluxPromptIds> tokenize_flux_prompt(const FluxBackend& backend, std::string_view prompt);
// 77 ids: cut, or filled with 49407. And 512 ids: cut, or filled with 0.
std::vector<uint32_t> fit_clip_ids(std::vector<uint32_t> ids);
std::vector<uint32_t> fit_t5_ids(std::vector<uint32_t> ids);
// The pooled vector [1, width] at the first occurrence of the largest id.
InferenceResult<Array> encode_clip_text(const ClipTextEncoder& encoder, const Array& ids,
                                        const std::vector<uint32_t>& id_list);
// Hidden states [1, L, width].
InferenceResult<Array> encode_t5_text(const T5Encoder& encoder, const Array& ids);

// ---- VAE decoder ----
Array flux_conv2d(const Array& x, const FluxConv& conv, int border);
Array flux_group_norm(const FluxGroupNorm& norm, const Array& x);
Array flux_resnet_block(const FluxResnetBlock& block, const Array& x);
// Latents [B, C, h, w] -> RGB [B, H, W, 3] in [0, 1].
Array flux_vae_decode(const FluxVaeDecoder& decoder, const Array& latents);

// ---- sampler ----
std::vector<float> flux_sigmas(uint32_t steps);
Array flux_timestep_embedding(float value);
Array flux_euler_step(const std::vector<float>& sigmas, const Array& prediction, size_t i, const Array& latents);
Array flux_unpack_latents(const Array& latents, int64_t channels, int64_t h, int64_t w);
// The three position axes of T text tokens and an h × w patch grid, concatenated: [1, 1, S, 64].
RopeTables build_flux_position_tables(int64_t text_tokens, int64_t h, int64_t w);
// RGB values in [0, 255] of an [1, H, W, 3] image as 8-bit samples: clamped, NaN 0, truncated.
std::vector<uint8_t> flux_pixels_u8(const std::vector<float>& scaled, int64_t height, int64_t width);

}  // namespace vek::backend
