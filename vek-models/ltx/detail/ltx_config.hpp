// The sizes of the supported LTX audio-video checkpoint, built in code on every load and never
// read from the folder. Small test checkpoints change them; everything else about the model's
// structure (8× time and 32× space compression of the video VAE, the audio frame rates) is fixed
// in the code that uses it.
#pragma once

#include <cstdint>
#include <optional>

#include "vek-array/linear.hpp"

namespace vek::backend {

struct LtxConfig {
  uint64_t hidden = 4096;
  uint64_t heads = 32;
  uint64_t head_dim = 128;
  uint64_t layers = 48;
  uint64_t latent_channels = 128;
  uint64_t audio_hidden = 2048;
  uint64_t audio_heads = 32;
  uint64_t audio_head_dim = 64;
  float norm_eps = 1e-6f;
  std::optional<array::QuantConfig> quantization = array::QuantConfig{64, 4};
  // Fixed by the checkpoint as well; listed so that a small checkpoint can shrink them.
  uint64_t connector_blocks = 8;         // per stream
  uint64_t connector_heads = 32;         // head width: the stream width / connector_heads
  uint64_t audio_latent_channels = 128;  // 8 mel channels × 16 frequency bins
};

}  // namespace vek::backend
