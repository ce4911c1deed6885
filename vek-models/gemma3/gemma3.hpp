// The Gemma 3 prompt encoder of the LTX video pipeline: finding the 4-bit checkpoint in the
// Hugging Face cache under HOME, loading it into a Gemma3Encoder, and encoding one prompt into
// the per-token stack of all hidden states the text connector reads. The model runs once over
// the whole prompt (filled on the left to a fixed length, causal mask), keeps no cache and
// produces no tokens. An encoder is immutable after loading; encoding only reads it, so callers
// may share it, though the LTX backend runs one encoding at a time. Every failure is an
// InferenceError: the tokenizer's as a tokenization error, all others of the inference-failed
// kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"
#include "vek-tokenizer/tokenizer.hpp"

namespace vek::backend {

// Flags of the layers that attend with the long rotary base over part of each head: every
// sixth layer (5, 11, 17, ... counted from 0).
std::vector<bool> gemma3_global_layer_flags(uint64_t layers);

// The sizes of the supported checkpoint, built in code (no config.json is read). Small test
// checkpoints change the sizes; `global_layers` must then hold one flag per layer.
struct Gemma3Config {
  std::vector<bool> global_layers = gemma3_global_layer_flags(48);
  uint64_t hidden = 3840;
  uint64_t layers = 48;
  uint64_t heads = 16;
  uint64_t kv_heads = 8;
  uint64_t head_dim = 256;
  uint64_t intermediate = 15360;  // from the weights; not read by the loader or the forward pass
  uint64_t vocab = 262208;        // likewise
  std::optional<array::QuantConfig> quantization = array::QuantConfig{64, 4};
  float rms_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  float rope_local_base = 10000.0f;
  float global_rope_fraction = 0.25f;
};

struct Gemma3RmsNorm {
  array::Array weight;
  float eps = 1e-6f;
};

struct Gemma3Layer {
  Gemma3RmsNorm input_layernorm;
  array::QLinear q_proj, k_proj, v_proj, o_proj;
  Gemma3RmsNorm q_norm, k_norm;  // over head_dim
  uint64_t heads = 16;
  uint64_t kv_heads = 8;
  uint64_t head_dim = 256;
  int32_t rope_dims = 256;  // the rotated leading part of each head
  float rope_base = 10000.0f;
  Gemma3RmsNorm post_attention_layernorm, pre_feedforward_layernorm, post_feedforward_layernorm;
  array::QLinear gate_proj, up_proj, down_proj;
};

struct Gemma3Encoder {
  tokenizer::Tokenizer tokenizer;
  Gemma3Config config;
  array::QEmbedding embed_tokens;
  std::vector<Gemma3Layer> layers;
  Gemma3RmsNorm norm;
  float embed_scale = 61.967735f;  // sqrt(hidden)
};

// What one prompt encodes to: float32 [1, max_len, hidden × (layers + 1)], row t the hidden
// states of position t of the filled sequence (embeddings first, then each layer's output),
// each RMS-normalised over its channels, channel-major with the state index fastest; the first
// max_len - n rows (the filler) are zero.
struct Gemma3PromptFeatures {
  array::Array features;
  uint32_t n = 0;  // real tokens, at most max_len
};

// The first entry of ~/.cache/huggingface/hub/models--mlx-community--gemma-3-12b-it-4bit/snapshots
// (HOME only; HF_HOME is not consulted) loaded with load_gemma3_encoder, or none when that
// folder is missing, unreadable or empty.
inference::InferenceResult<std::optional<Gemma3Encoder>> find_gemma3_encoder();
inference::InferenceResult<std::optional<Gemma3Encoder>> find_gemma3_encoder(const Gemma3Config& config);

// Reads tokenizer.json and the two shards model-00001-of-00002.safetensors and
// model-00002-of-00002.safetensors of a snapshot folder; nothing of the folder is read later.
inference::InferenceResult<Gemma3Encoder> load_gemma3_encoder(const std::filesystem::path& folder);
inference::InferenceResult<Gemma3Encoder> load_gemma3_encoder(const std::filesystem::path& folder,
                                                             const Gemma3Config& config);

// Tokenizes the prompt with the tokenizer's special tokens, keeps at most max_len ids, fills
// them on the left with id 0 to max_len, and runs the decoder stack (see
// Gemma3PromptFeatures). max_len must be at least 1. Writes the hidden-state dumps when
// VEK_DUMP_GEMMA_HIDDEN names a folder and the stage dumps when VEK_DUMP_LTX_STAGE does.
inference::InferenceResult<Gemma3PromptFeatures> gemma3_encode_prompt(const Gemma3Encoder& encoder,
                                                                     std::string_view prompt, uint32_t max_len);

// The layer pieces, for the loader, the forward pass and their tests.
// "{prefix}.weight" ("missing {prefix}.weight" when absent) with the epsilon.
inference::InferenceResult<Gemma3RmsNorm> load_gemma3_rms_norm(const array::WeightMap& weights,
                                                              const std::string& prefix, float eps = 1e-6f);
// x · rsqrt(mean(x², last axis) + eps) · (1 + weight), in x's type.
array::Array gemma3_rms_norm(const Gemma3RmsNorm& norm, const array::Array& x);
// x [B, H, L, D], positions from `offset` along axis 2: the layer's leading rope_dims features
// rotated in halves (feature i pairs with i + rope_dims / 2) with its base, the rest unchanged.
array::Array apply_gemma3_rope(const Gemma3Layer& layer, const array::Array& x, int64_t offset = 0);
// x [B, Hkv, L, D] -> [B, Hkv · n_rep, L, D], head h the copy of head h / n_rep.
array::Array gemma3_repeat_kv(const array::Array& x, int64_t n_rep);

}  // namespace vek::backend
