// The Kokoro speech synthesiser in process: a model folder loads into a KokoroBackend (a fixed
// configuration; the optional parts of the network are found from the tensor names present),
// and synthesize_kokoro turns a text into a mono 16-bit PCM WAV file with it. A backend is
// immutable after loading and synthesis only reads it; the service still runs one synthesis
// at a time per backend (it keeps each behind a lock) and calls both on a blocking thread.
// Every failure is an InferenceError of the inference-failed kind, its texts built in
// kokoro_errors.hpp.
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

namespace vek::backend {

using array::Array;
using array::QLinear;
using array::QuantConfig;
using array::WeightMap;
using inference::InferenceError;
using inference::InferenceResult;

// Every size the code needs; no configuration file is read.
struct KokoroConfig {
  uint32_t hidden = 512;      // width of the bert_encoder projection (logged)
  uint32_t style_dim = 128;   // width of each half of a voice's style; the zero style without one
  uint32_t n_token = 178;     // character-id vocabulary
  uint32_t plbert_width = 768;
  uint32_t plbert_heads = 12;
  uint32_t albert_passes = 12;
  uint32_t sample_rate = 24000;
  QuantConfig quantization{64, 6};  // for every QLinear stored quantized
};

// x·Wᵀ (+ bias); never quantized.
struct KokoroLinear {
  Array weight;  // [out, in]
  std::optional<Array> bias;
};

struct KokoroLayerNorm {
  Array weight;
  std::optional<Array> bias;
  float eps = 1e-12f;
};

struct AlbertLayer {
  KokoroLayerNorm attention_layer_norm;
  QLinear query, key, value, dense;
  uint32_t num_heads = 12;
  uint32_t head_dim = 64;
  KokoroLayerNorm full_layer_layer_norm;
  QLinear ffn, ffn_output;
};

struct PlBertEncoder {
  KokoroLinear mapping_in;
  KokoroLinear pooler;  // kept; synthesis does not use it
  // Every group's layers in group order, layers in index order inside a group.
  std::vector<AlbertLayer> layers;
  Array word_embeddings, position_embeddings, token_type_embeddings;
};

// A convolution weight [out, kernel, in] with its optional bias.
struct KokoroConv {
  Array weight;
  std::optional<Array> bias;
};

struct DurationPredictor {
  std::vector<KokoroConv> conv_layers;
  std::optional<KokoroLinear> output;
};

struct StyleEncoder {
  std::optional<KokoroLinear> proj;  // loaded when present; synthesis does not use it
};

struct TextToMel {
  std::optional<QLinear> text_proj, style_proj;
};

struct UpsampleLayer {
  Array weight;  // transposed-convolution weight [out, kernel, in]
  std::optional<Array> bias;
  int32_t stride = 2;
};

struct DecoderConv {
  Array weight;
  std::optional<Array> bias;
  int32_t dilation = 1;
};

using Resblock = std::vector<DecoderConv>;

struct IstftNetDecoder {
  KokoroConv conv_pre;
  std::vector<UpsampleLayer> ups;
  // One group per upsample layer, in the same order; a group may be empty.
  std::vector<std::vector<Resblock>> resblocks;
  KokoroConv conv_post;
  uint32_t n_fft = 16;
  uint32_t hop = 4;
};

struct KokoroBackend {
  PlBertEncoder encoder;
  QLinear bert_encoder;
  DurationPredictor duration_predictor;
  StyleEncoder style_encoder;
  TextToMel text_to_mel;
  IstftNetDecoder decoder;
  std::filesystem::path model_dir;  // as the caller passed it; voices are looked up here
  KokoroConfig config;
};

// Loads the folder's weights ("kokoro-v1_0.safetensors" when present, else the folder's
// safetensors files as every model loader finds them) and builds the backend. Sets the
// process-wide default device from VEK_MLX_DEVICE. Nothing is evaluated.
InferenceResult<KokoroBackend> load_kokoro_model(const std::filesystem::path& folder);

// Speaks `text` (its ASCII characters; there is no phonemizer) with the style of `voice`
// (its pack's row for the text's length, from "voices/{voice}.npy" or ".bin", else
// "{voice}.npy" or ".bin", in the model folder; no voice or no such file gives the zero style)
// and writes a mono 16-bit PCM WAV file at `output_path`, creating
// or truncating it; its folder must exist. Returns the output path. A voice name must be one
// plain file-name component.
InferenceResult<std::string> synthesize_kokoro(const KokoroBackend& backend, std::string_view text,
                                               std::optional<std::string_view> voice, std::string_view output_path);

}  // namespace vek::backend
