// The Flux image pipeline in process: a model folder loads into a FluxBackend (the fixed
// configuration, the CLIP and T5 text encoders, the two-stream transformer, the VAE decoder and
// both tokenizers), and flux_generate_image turns one image request into an image file with it.
// A backend is immutable after loading and generation only reads it; the caller still runs one
// generation at a time per backend (it keeps each behind a lock) and calls both on a blocking
// thread. Every failure is an InferenceError of the inference-failed kind, its texts built in
// flux_errors.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "records/media.hpp"
#include "vek-array/array.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"
#include "vek-tokenizer/tokenizer.hpp"

namespace vek::backend {

using array::Array;
using array::QEmbedding;
using array::QLinear;
using array::QuantConfig;
using array::WeightMap;
using inference::InferenceError;
using inference::InferenceResult;

// The sizes of the supported checkpoint, built in code on every load; never read from the
// folder. Widths not listed here come from the weights.
struct FluxConfig {
  uint32_t hidden = 3072;
  uint32_t head_dim = 128;
  uint32_t heads = 24;
  uint32_t mlp_hidden = 12288;
  uint32_t double_blocks = 8;
  uint32_t single_blocks = 38;
  uint32_t clip_hidden = 768;
  uint32_t clip_layers = 12;
  uint32_t clip_vocab = 49408;
  uint32_t clip_max_positions = 77;
  uint32_t t5_hidden = 4096;
  uint32_t t5_layers = 24;
  uint32_t t5_vocab = 32128;
  uint32_t t5_ff = 10240;
  uint32_t t5_heads = 64;
  uint32_t latent_channels = 16;
  std::optional<QuantConfig> quantization = QuantConfig{64, 4};
};

// ---- text encoders ----

struct ClipLayerNorm {
  std::optional<Array> bias;
  Array weight;
  float eps = 1e-5f;
};

struct ClipLayer {
  ClipLayerNorm layer_norm1, layer_norm2;
  QLinear q_proj, k_proj, v_proj, out_proj;
  uint32_t heads = 12;
  uint32_t head_dim = 64;
  QLinear fc1, fc2;
};

struct ClipTextEncoder {
  ClipLayerNorm final_layer_norm;
  std::vector<ClipLayer> layers;
  QEmbedding token_embedding;
  QEmbedding position_embedding;
  uint32_t max_positions = 77;
};

struct T5RmsNorm {
  Array weight;
  float eps = 1e-6f;
};

struct T5Block {
  QLinear q, k, v, o;
  std::optional<QEmbedding> relative_attention_bias;  // [32 buckets, heads]
  T5RmsNorm norm1;
  QLinear wi_0, wi_1, wo;
  T5RmsNorm norm2;
  uint32_t heads = 64;
  uint32_t head_dim = 64;
};

struct T5Encoder {
  QEmbedding shared;
  std::vector<T5Block> blocks;
  T5RmsNorm final_layer_norm;
};

// ---- transformer ----

struct FluxModulation {
  QLinear linear;
  uint32_t chunks = 0;
};

struct FluxMlpEmbedder {
  QLinear linear_0, linear_2;
};

struct FluxFeedForward {
  QLinear linear1, linear2;
  int gelu = 0;  // 1: tanh approximation; anything else: the exact (erf) form
};

struct FluxJointAttention {
  QLinear to_q, to_k, to_v, to_out;
  QLinear add_q_proj, add_k_proj, add_v_proj, to_add_out;
  Array norm_q, norm_k, norm_added_q, norm_added_k;
  uint32_t heads = 24;
  uint32_t head_dim = 128;
};

struct FluxJointBlock {
  FluxJointAttention attn;
  FluxFeedForward ff;          // exact GELU
  FluxFeedForward ff_context;  // tanh GELU
  FluxModulation norm1;        // 6 chunks
  FluxModulation norm1_context;
};

struct FluxSingleBlock {
  QLinear to_q, to_k, to_v, proj_mlp, proj_out;
  FluxModulation norm;  // 3 chunks
  Array norm_q, norm_k;
  uint32_t heads = 24;
  uint32_t head_dim = 128;
};

struct FluxTransformer {
  QLinear x_embedder;
  QLinear context_embedder;
  FluxMlpEmbedder timestep_embedder;
  FluxMlpEmbedder text_embedder;
  FluxMlpEmbedder guidance_embedder;
  FluxModulation norm_out;  // 2 chunks: scale, shift
  QLinear proj_out;
  std::vector<FluxJointBlock> transformer_blocks;
  std::vector<FluxSingleBlock> single_transformer_blocks;
};

// ---- VAE decoder (channels last) ----

struct FluxGroupNorm {
  Array weight;
  std::optional<Array> bias;
  uint32_t groups = 32;
  float eps = 1e-6f;
};

// weight [C_out, k, k, C_in], used as stored.
struct FluxConv {
  Array weight;
  std::optional<Array> bias;
};

struct FluxResnetBlock {
  FluxGroupNorm norm1;
  FluxConv conv1;
  FluxGroupNorm norm2;
  FluxConv conv2;
  std::optional<FluxConv> conv_shortcut;
};

struct FluxMidAttention {
  FluxGroupNorm group_norm;
  QLinear to_q, to_k, to_v, to_out;
};

struct FluxUpBlock {
  std::vector<FluxResnetBlock> resnets;
  std::optional<FluxConv> upsampler;
};

struct FluxVaeDecoder {
  FluxConv conv_in;
  FluxResnetBlock mid_resnet_0;
  FluxMidAttention mid_attention;
  FluxResnetBlock mid_resnet_1;
  std::vector<FluxUpBlock> up_blocks;
  FluxGroupNorm conv_norm_out;
  FluxConv conv_out;
};

struct FluxBackend {
  FluxConfig config;
  ClipTextEncoder clip;
  T5Encoder t5;
  FluxTransformer transformer;
  FluxVaeDecoder vae;
  tokenizer::Tokenizer clip_tokenizer;  // tokenizer/tokenizer.json
  tokenizer::Tokenizer t5_tokenizer;    // tokenizer_2/tokenizer.json
};

// Loads a Flux folder: every safetensors file as load_safetensors_weights finds them, the CLIP
// tokenizer (written from tokenizer/vocab.json and merges.txt when tokenizer.json is missing)
// and tokenizer_2/tokenizer.json. Reads the weights with the CPU as default device, then sets
// the process-wide device from VEK_MLX_DEVICE. Nothing is evaluated and nothing of the folder
// is read afterwards.
InferenceResult<FluxBackend> flux_load_model(const std::filesystem::path& folder);
// The same with other sizes than the supported checkpoint's (small test checkpoints).
InferenceResult<FluxBackend> flux_load_model(const std::filesystem::path& folder, const FluxConfig& config);

// The model name every in-process image result carries, whatever folder was loaded.
inline constexpr std::string_view kFluxModelUsed = "mlx-community/Flux-1.lite-8B-MLX-Q4";

// Nothing when flux_generate_image can render the request's sizes and write its file name; else
// the failure it would give, found without any work: a side below 16 or not a multiple of it, no
// step, an image of more than kMaxImagePixels pixels or one whose working memory would pass
// kMaxGenerationBytes, an output name of a format that cannot be written.
InferenceResult<void> flux_check_request(const records::GenerateImageRequest& request);

// Renders request.prompt at request.width × request.height (default 512 × 512; each a multiple
// of 16, at least 16, and within the bounds flux_check_request names) in request.steps steps (default 20, at least 1) with request.guidance
// (3.5) from the noise of request.seed (42), and writes the image at request.output_path
// (default "output.png" in the current folder; its folder must exist), PNG, JPEG or WebP by
// the file name's extension; the result's media type is that encoding's. The file is written
// whole or not at all. model, negative_prompt and format are not read.
InferenceResult<records::ImageGenerationResult> flux_generate_image(const FluxBackend& backend,
                                                                   const records::GenerateImageRequest& request);

}  // namespace vek::backend
