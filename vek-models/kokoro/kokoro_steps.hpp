// The steps of Kokoro loading and synthesis, each usable alone: the layer loaders, the layer
// operations and the stages of the pipeline in their order (ids, encoder, style, durations,
// text-to-mel, alignment, decoder, spectral head, samples). synthesize_kokoro is these steps
// in a row; the tests and the benchmark call them one by one. Array results carry the failing
// operation's error; host-side steps return it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-models/kokoro/kokoro.hpp"

namespace vek::backend {

// ---- loading ----
namespace mlx_kokoro {
// The named array (shared, not copied), or "missing tensor: {name}".
InferenceResult<Array> get_tensor(const WeightMap& weights, const std::string& name);
}  // namespace mlx_kokoro
InferenceResult<KokoroLinear> load_kokoro_linear(const WeightMap& weights, const std::string& prefix);
InferenceResult<KokoroLayerNorm> load_kokoro_layer_norm(const WeightMap& weights, const std::string& prefix);
// The embedding tables, the shared ALBERT layers of every group, mapping_in and the pooler.
InferenceResult<PlBertEncoder> load_plbert_encoder(const WeightMap& weights, const KokoroConfig& config);
InferenceResult<IstftNetDecoder> load_istftnet_decoder(const WeightMap& weights);
// Every part of the backend from weights already loaded (the loader's steps after the files).
InferenceResult<KokoroBackend> build_kokoro_backend(const WeightMap& weights, std::filesystem::path model_dir);

// The values of an intermediate read on the host as float32 (half-precision ones widened);
// one of no floating-point type is refused with `what` named, never misread.
InferenceResult<std::vector<float>> kokoro_host_floats(const Array& a, std::string_view what);

// ---- layers ----
// conv1d with stride 1 and one group, plus the bias: x [N, L, Cin], weight [Cout, K, Cin].
Array kokoro_conv1d(const Array& x, const Array& weight, const std::optional<Array>& bias, int padding,
                    int dilation);
Array kokoro_linear(const KokoroLinear& layer, const Array& x);
Array kokoro_layer_norm(const KokoroLayerNorm& norm, const Array& x);
// [B, T, Nh·Dh] -> [B, Nh, T, Dh].
Array kokoro_split_heads(const Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim);
// x [B, T, C] -> the same shape.
Array kokoro_albert_layer(const AlbertLayer& layer, const Array& x);

// ---- synthesis, front half ----
// 1, then (c mod (n_token - 2)) + 2 per character below 128, then 0.
std::vector<int32_t> kokoro_token_ids(std::string_view text, uint32_t n_token);
// ids -> H [1, n, hidden]: embeddings, mapping_in, the ALBERT passes, bert_encoder. More ids
// than the position table has rows are refused.
InferenceResult<Array> kokoro_encode(const KokoroBackend& backend, std::span<const int32_t> ids);
// A NumPy header's dictionary as the voice reader needs it.
struct NpyHeader {
  std::string descr;
  bool fortran_order = false;
  std::vector<uint64_t> shape;
};
// The dictionary text of a NumPy header ("{'descr': '<f4', 'fortran_order': False, 'shape':
// (510, 1, 256), }"); anything else is refused with "read voice: invalid NumPy header: {}".
InferenceResult<NpyHeader> parse_npy_header(std::string_view text);
// The pack of styles [rows, width] a voice file's bytes hold: a NumPy array of little-endian
// float32 whose payload matches its shape (the last axis the width, the others the rows), or
// raw little-endian float32, in rows of 2·style_dim when they fill them, else one row (a
// trailing part of a float is dropped). No values give the zero style [1, style_dim].
InferenceResult<Array> parse_voice_file(std::string_view bytes, uint32_t style_dim);
// A voice's style for one text, each half [1, m]: `decoder` steers the decoder (through the
// text-to-mel stage), `prosody` the duration predictor.
struct KokoroStyle {
  Array decoder, prosody;
};
// The style of a text of `phonemes` contributing ids: row min(phonemes, rows - 1) of the pack,
// split in halves when it is 2·style_dim wide, else the same row for both.
KokoroStyle kokoro_pack_style(const Array& pack, size_t phonemes, uint32_t style_dim);
// The voice's style for a text of `phonemes` contributing ids, from "voices/{voice}.npy",
// "voices/{voice}.bin", "{voice}.npy" or "{voice}.bin" in the model folder, the first that
// exists; no voice or no file gives the zero style [1, style_dim] for both halves.
InferenceResult<KokoroStyle> kokoro_voice_style(const KokoroBackend& backend, std::optional<std::string_view> voice,
                                                size_t phonemes);
// One frame count per token of H [1, n, D]. A layer whose input is wider than its features by
// the prosody style's width reads the style beside every token.
InferenceResult<std::vector<uint64_t>> kokoro_durations(const DurationPredictor& predictor, const Array& hidden,
                                                        const std::optional<Array>& prosody = std::nullopt);
// A predicted value as a frame count: |v| rounded half away from zero, saturating, NaN as 0,
// at least 1.
uint64_t kokoro_duration_from_value(float value);
// H [1, n, D0] with the style S [1, m] -> X [1, n, D].
Array kokoro_text_to_mel(const TextToMel& stage, const Array& hidden, const Array& style);
// Row i of X [1, n, D] repeated durations[i] times -> A [1, T, D] in float32, T the
// durations' sum.
InferenceResult<Array> kokoro_align(const Array& features, std::span<const uint64_t> durations);

// ---- synthesis, back half ----
// A [1, T, D] through conv_pre, the upsample layers with their resblocks and conv_post.
Array kokoro_decode(const IstftNetDecoder& decoder, const Array& aligned);
// The decoder output [1, F, C] as a waveform: the inverse transform of its log-magnitudes and
// phases (n_fft + hop·F samples), or its first channel when C is too small to hold them.
InferenceResult<std::vector<float>> kokoro_waveform(const IstftNetDecoder& decoder, const Array& decoded);
// Peak-normalised to 0.95 (when the peak is above 1e-8), clamped and converted to 16 bits.
std::vector<int16_t> kokoro_pcm16(std::span<const float> samples);

}  // namespace vek::backend
