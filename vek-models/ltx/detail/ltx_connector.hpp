// The LTX text connector: turns the stacked Gemma 3 hidden states of a prompt into the video
// and the audio text context of the transformer. Per stream it projects the stack to the
// stream width, moves the real tokens to the front and fills the rest with learnable registers,
// then runs its pre-norm self-attention blocks. Built once per loaded backend and only read
// afterwards (shareable between threads); a forward call keeps nothing. Forward results carry
// the failing operation's error; loaders return an inference-failed error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-models/ltx/detail/ltx_config.hpp"
#include "vek-models/ltx/detail/ltx_layers.hpp"

namespace vek::backend {

struct LtxConnectorBlock {
  DenseLinear to_q, to_k, to_v, to_out;
  std::optional<array::Array> q_norm;  // [H·Dh]
  std::optional<array::Array> k_norm;
  DenseLinear ff_in, ff_out;
  std::optional<DenseLinear> to_gate_logits;
  uint64_t heads = 32;
  uint64_t head_dim = 128;
};

// One stream's connector: the aggregate projection from the stack width to the stream width,
// its blocks and the optional registers [R, C].
struct LtxConnectorStream {
  DenseLinear aggregate_embed;
  std::vector<LtxConnectorBlock> blocks;
  std::optional<array::Array> learnable_registers;
};

struct LtxConnector {
  LtxConnectorStream video;
  LtxConnectorStream audio;
};

// "{prefix}.attn1.*" and "{prefix}.ff.*"; the heads are the caller's (32 in the checkpoint).
inference::InferenceResult<LtxConnectorBlock> load_ltx_connector_block(const array::WeightMap& weights,
                                                                       const std::string& prefix, uint64_t head_dim,
                                                                       uint64_t heads = 32);
// Both streams under "connector.", config.connector_blocks each, with config.connector_heads
// heads of width stream width / heads.
inference::InferenceResult<LtxConnector> load_ltx_connector(const array::WeightMap& weights, const LtxConfig& config);

// The context [B, T, C] of one stream from the stack [B, T, F] whose last `tokens` positions
// hold the prompt; `stack_is_zero` says the stack is the all-zero stand-in for a missing
// encoder. `scale` multiplies the stack before the projection; `stream` ("video" or "audio")
// names the stage dumps.
array::Array ltx_connector_forward(bool stack_is_zero, const array::Array& stack, int64_t batch, int64_t tokens,
                                   const LtxConnectorStream& connector, const array::Array& scale,
                                   std::string_view stream);

// (cos, sin), each [1, heads, T, width / (2·heads)] float32, of positions 2·i/4096 − 1.
LtxRopePair ltx_connector_rope(int64_t length, uint64_t heads, uint64_t width);

}  // namespace vek::backend
