// The Qwen3 text models in process: configuration, loading a model folder (dense, mixture of
// experts, or the text tower of a Qwen2.5-VL checkpoint) into a Qwen3Backend, the forward pass
// with its per-layer key-value cache, and text embeddings. A loaded backend's weights and
// tokenizer never change; the caches do, so one backend serves one call at a time (the
// service keeps it behind a lock). encode, decode and token_id only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/kv_cache.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/detail/device.hpp"
#include "vek-models/common/inference_error.hpp"
#include "vek-tokenizer/tokenizer.hpp"

namespace vek::backend {

using array::Array;
using array::QEmbedding;
using array::QLinear;
using array::QuantConfig;
using array::SwitchLinear;
using array::WeightMap;
using inference::InferenceError;
using inference::InferenceResult;

struct Qwen3Config {
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  std::optional<uint64_t> head_dim;
  uint64_t vocab_size = 0;
  float rms_norm_eps = 0;
  float rope_theta = 1000000.0f;
  uint64_t max_position_embeddings = 32768;
  bool use_sliding_window = false;
  std::optional<QuantConfig> quantization;
  std::optional<uint64_t> num_experts;
  std::optional<uint64_t> num_experts_per_tok;

  // head_dim, else hidden_size / num_attention_heads (0 when that has no heads).
  uint64_t head_dimension() const;
  bool is_moe() const { return num_experts.has_value() && num_experts_per_tok.has_value(); }
};

// The JSON reader's message on failure ("missing field `{}`", ... " at line {} column {}").
Result<Qwen3Config> parse_qwen3_config(std::string_view text);

struct RmsNorm {
  Array weight;
  float eps = 0;
};

struct RopeSettings {
  uint64_t head_dim = 0;
  float rope_theta = 0;
};

struct Qwen3Attention {
  QLinear q_proj, k_proj, v_proj, o_proj;
  std::optional<RmsNorm> q_norm, k_norm;
};

struct Qwen3FeedForward {
  struct Dense {
    QLinear gate_proj, up_proj, down_proj;
  };
  struct MoE {
    QLinear gate;
    SwitchLinear gate_proj, up_proj, down_proj;  // switch_mlp.*
    uint64_t num_experts = 0;
    uint64_t num_experts_per_tok = 0;
  };
  std::variant<Dense, MoE> kind;
};

struct Qwen3Layer {
  RmsNorm input_layernorm;
  Qwen3Attention self_attn;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  std::shared_ptr<const RopeSettings> rope;
  // Keys (after the rotary embedding) and values of every position since the last clear.
  array::KvCache cache;
  RmsNorm post_attention_layernorm;
  Qwen3FeedForward mlp;
};

// A layer's product jobs, resolved once (gate_up and down for a dense layer only), and its
// attention over the cache. In a decode step each job is followed by a fetch of the next job's
// weights (the next layer's qkv after down), which the pool's threads make while the serial
// work before it runs.
struct Qwen3LayerProducts {
  array::ProductGroup qkv, o, gate_up, down;
  const array::ProductGroup* next_qkv = nullptr;  // the next layer's, fetched after down
  array::CachedAttention attention;  // reads qkv, fetches o, and the layer's norms
};

struct Qwen3Model {
  Qwen3Config config;
  QEmbedding embed_tokens;
  std::vector<Qwen3Layer> layers;
  RmsNorm norm;
  QLinear lm_head;
  // Built from `layers` at the first step, and again when the layers are not those they were
  // built from (a copied model).
  std::vector<Qwen3LayerProducts> products;
  const Qwen3Layer* products_of = nullptr;
};

class Qwen3Backend {
 public:
  Qwen3Model model;
  Qwen3Config config;
  tokenizer::Tokenizer tokenizer;

  // One sequence with the tokenizer's special tokens added.
  InferenceResult<std::vector<uint32_t>> encode(std::string_view text) const;
  // Special tokens skipped.
  InferenceResult<std::string> decode(std::span<const uint32_t> ids) const;
  // The added-token table, then the vocabulary; exact text.
  std::optional<uint32_t> token_id(std::string_view token) const;
  // Empties every layer's cache; a new prompt starts here.
  void clear_kv_cache();
  // Positions the caches hold (those of layer 0).
  uint64_t cached_positions() const;
};

InferenceResult<Qwen3Backend> load_qwen3_model(const std::filesystem::path& folder);
// The logits of the last of `ids`, which start at position `offset` (the cache's length).
InferenceResult<std::vector<float>> qwen3_forward(Qwen3Backend& backend, std::span<const uint32_t> ids, uint64_t offset);
// The L2-normalised final hidden state of the text's last token; starts from an empty cache.
InferenceResult<std::vector<float>> qwen3_forward_hidden(Qwen3Backend& backend, std::string_view text);

}  // namespace vek::backend
