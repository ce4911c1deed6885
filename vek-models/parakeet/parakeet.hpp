// The Parakeet-TDT speech recogniser in process: WAV input and log-mel features, loading a
// model folder into a ParakeetBackend, the conformer encoder, and greedy token-and-duration
// decoding into text and word timings. A loaded backend is never changed: any thread may use
// it, and several transcriptions may share it without a lock. Every call runs on the calling
// thread and blocks it; failures are the inference-failed InferenceError, with the texts of
// parakeet_errors.hpp or the array layer's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

using array::Array;
using array::WeightMap;
using inference::InferenceResult;

// Sizes fixed by the recogniser (the checkpoint must match them).
inline constexpr int64_t kParakeetSampleRate = 16000;
inline constexpr int64_t kParakeetMelBands = 128;
inline constexpr int64_t kParakeetEncoderLayers = 24;
inline constexpr int64_t kParakeetModelWidth = 1024;
inline constexpr int64_t kParakeetHeads = 8;
inline constexpr int64_t kParakeetHeadDim = 128;
inline constexpr int64_t kParakeetLstmLayers = 2;
inline constexpr int64_t kParakeetLstmHidden = 640;
// Seconds per encoder frame (eight 10 ms mel frames).
inline constexpr double kParakeetFrameSeconds = 0.08;
// The most mel frames one input may have: the frame matrix [F, 512] stays below 2^31 elements.
inline constexpr int64_t kParakeetMaxMelFrames = 4'194'303;

// ---- layers ----

struct ParakeetLinear {
  Array weight;               // [out, in]
  std::optional<Array> bias;  // [out]
  // x [..., in] -> x @ weight^T (+ bias).
  Array forward(const Array& x) const;
};

struct ParakeetLayerNorm {
  Array weight;  // [D]
  Array bias;    // [D]
  float eps = 1e-5f;
  // Over the last axis, with the biased variance.
  Array forward(const Array& x) const;
};

struct ConvSubsampling {
  // Convolutions 0, 2 and 4: weights [out, kernel, in], biases [out].
  Array conv_weight[3];
  Array conv_bias[3];
  ParakeetLayerNorm norm;
  ParakeetLinear proj;
};

struct ConformerFeedForward {
  ParakeetLayerNorm norm;
  ParakeetLinear linear1, linear2;
  // linear2(SiLU(linear1(norm(x)))).
  Array forward(const Array& x) const;
};

struct ConformerAttention {
  ParakeetLayerNorm norm;
  ParakeetLinear q_proj, k_proj, v_proj, o_proj;
  ParakeetLinear pos_bias;  // 1 input (the signed frame distance) to one output per head
};

struct ConformerConvModule {
  ParakeetLayerNorm norm;
  Array pointwise_conv1_weight, pointwise_conv1_bias;  // [2C, 1, D], [2C]
  Array depthwise_conv_weight, depthwise_conv_bias;    // [C, K, C / groups], [C]
  Array batch_norm_weight, batch_norm_bias, batch_norm_running_mean, batch_norm_running_var;  // [C]
  Array pointwise_conv2_weight, pointwise_conv2_bias;  // [D, 1, C], [D]
};

struct ConformerLayer {
  ConformerFeedForward ff1;
  ConformerAttention mhsa;
  ConformerConvModule conv;
  ConformerFeedForward ff2;
  ParakeetLayerNorm final_norm;
};

struct ConformerEncoder {
  ConvSubsampling subsampling;
  std::vector<ConformerLayer> layers;  // exactly 24
  ParakeetLayerNorm final_norm;
};

struct LstmLayer {
  Array wx;                   // [4H, input width], gate rows input, forget, cell, output
  Array wh;                   // [4H, H]
  std::optional<Array> bias;  // [4H]
};

struct PredictionNetwork {
  Array embedding;             // [rows, width]
  std::vector<LstmLayer> lstm;  // exactly 2
  ParakeetLinear proj;
};

struct JointNetwork {
  ParakeetLinear encoder_proj, pred_proj, joint_proj, duration_proj;
};

struct ParakeetBackend {
  std::vector<std::string> vocabulary;  // the position is the token id
  ConformerEncoder encoder;
  PredictionNetwork prediction;
  JointNetwork joint;
};

// ---- audio input (WAV files of 16-bit or 32-bit integer PCM at 16000 Hz) ----

// The first channel of the file as floats in [-1, 1), in file order; possibly none.
InferenceResult<std::vector<float>> read_wav_samples(const std::filesystem::path& path);
// The same from the file's bytes.
InferenceResult<std::vector<float>> decode_wav_samples(std::string_view bytes);
// The number of 10 ms frames `samples` give, or the error for input beyond the frame limit.
InferenceResult<int64_t> mel_frame_count(uint64_t samples);
// Natural-log mel-band powers [1, F, 128], floored at ln(1e-10); no normalisation.
InferenceResult<Array> log_mel_spectrogram(std::span<const float> samples);

// ---- loading ----

// Reads the vocabulary ("tokenizer.vocab", else "tokenizer.json"), selects the device, loads
// every tensor and builds the fixed layers; all weights are materialised before it returns.
InferenceResult<ParakeetBackend> load_parakeet_model(const std::filesystem::path& model_dir);
// The vocabulary alone, as the loader reads it.
InferenceResult<std::vector<std::string>> load_parakeet_vocabulary(const std::filesystem::path& model_dir);

namespace mlx_parakeet {
// The named array (a shared handle), or "missing tensor: {}".
InferenceResult<Array> get_tensor(const WeightMap& weights, const std::string& name);
}  // namespace mlx_parakeet

// "{prefix}.weight" required, "{prefix}.bias" when present.
InferenceResult<ParakeetLinear> load_parakeet_linear(const WeightMap& weights, const std::string& prefix);
// Both required.
InferenceResult<ParakeetLinear> load_parakeet_linear_with_bias(const WeightMap& weights, const std::string& prefix);
InferenceResult<ParakeetLayerNorm> load_parakeet_layer_norm(const WeightMap& weights, const std::string& prefix);
InferenceResult<ConformerFeedForward> load_feed_forward(const WeightMap& weights, const std::string& prefix);
InferenceResult<ConformerLayer> load_conformer_layer(const WeightMap& weights, const std::string& prefix);

// ---- encoder ----

// features [B, F, 128] -> [B, T, 1024], T = ceil(F / 8) with kernel-3 subsampling.
InferenceResult<Array> conformer_encoder_forward(const ParakeetBackend& backend, const Array& features);
// The steps of the encoder; each returns an array carrying the first failing operation's error.
Array conv_subsampling_forward(const ConvSubsampling& sub, const Array& features);
Array conformer_layer_forward(const ConformerLayer& layer, const Array& x);
// Self-attention of x [B, T, D] with the learned position bias, computed in blocks of at most
// `block_rows` query rows (0: a size that keeps the scores of one block near 64 MiB), so
// memory grows linearly with T; the result does not depend on the block size.
Array conformer_attention_forward(const ConformerAttention& attn, const Array& x, int64_t block_rows = 0);
Array conformer_conv_forward(const ConformerConvModule& conv, const Array& x);
// The bias [1, 8, T, T] between query frame i and key frame j: pos_bias(i - j) per head.
Array relative_position_bias(const ConformerAttention& attn, int64_t frames);

// ---- decoding ----

struct TdtEmission {
  uint64_t frame = 0;     // encoder frame at which the token was emitted
  uint64_t duration = 0;  // the duration head's index, in frames (0 kept as 0)
  uint32_t token = 0;     // may lie outside the vocabulary
  bool operator==(const TdtEmission&) const = default;
};

struct WordTiming {
  float start = 0;  // seconds
  float end = 0;
  std::string text;
  bool operator==(const WordTiming&) const = default;
};

struct TdtDecoding {
  std::string text;
  std::vector<TdtEmission> emissions;
};

struct Transcription {
  std::string text;
  std::vector<WordTiming> words;
};

struct LstmState {
  Array h;  // [1, H]
  Array c;  // [1, H]
};

// One step of the prediction network on `token` from `state` (one entry per layer): the
// projected output and each layer's new state. A token outside the embedding table is refused.
struct PredictionStep {
  Array output;
  std::vector<LstmState> state;
};
InferenceResult<PredictionStep> prediction_step(const PredictionNetwork& net, uint32_t token,
                                                const std::vector<LstmState>& state);
// Zero states for every layer of the network.
std::vector<LstmState> initial_lstm_state(const PredictionNetwork& net);

struct JointLogits {
  std::vector<float> token;
  std::vector<float> duration;
};
// The token and duration logits for encoder frame e [1, 1024] and prediction output p.
InferenceResult<JointLogits> joint_step(const JointNetwork& joint, const Array& e, const Array& p);
// The first index of the largest value; NaN never wins, and all NaN or -inf gives 0.
uint64_t tdt_argmax(std::span<const float> values);

// Greedy decoding of encoder output [1, T, 1024]: the text and every emitted token.
InferenceResult<TdtDecoding> parakeet_tdt_decode(const Array& encoded, const PredictionNetwork& prediction,
                                                 const JointNetwork& joint, const std::vector<std::string>& vocabulary);
// Joins the emitted pieces into words at the word marker U+2581.
std::vector<WordTiming> group_word_timings(std::span<const TdtEmission> emissions,
                                           const std::vector<std::string>& vocabulary);

// The entry points of speech-to-text: the WAV file's text and word timings, or its text alone.
InferenceResult<Transcription> transcribe_parakeet(const ParakeetBackend& backend, const std::filesystem::path& path);
InferenceResult<std::string> transcribe_parakeet_text(const ParakeetBackend& backend,
                                                      const std::filesystem::path& path);

}  // namespace vek::backend
