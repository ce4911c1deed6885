// Kokoro synthesis: the entry point and the front half of the pipeline (character ids, the
// PLBert encoder, the voice style, durations, the text-to-mel stage and the alignment).
#include <algorithm>
#include <cmath>
#include <limits>

#include "vek-array/ops.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/log.hpp"
#include "vek-models/kokoro/detail/kokoro_errors.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"
#include "vek-models/common/detail/wav_output.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
namespace ke = kokoro_errors;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_kokoro";
// Frames given to each token when the predictor has no convolutions, so a text of n ids gets 10·n
// frames.
constexpr uint64_t kDurationWithoutPredictor = 10;

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// Moves an error from the array into the result. A chain of array operations needs just this one
// check at its end, because a failed array passes its error on.
InferenceResult<Array> checked(Array a) {
  if (!a.ok()) return ke::failed(a.error());
  return a;
}

// The dtypes a half-precision or float checkpoint gives; the host reads them as float32.
bool is_float(ar::Dtype d) { return d == ar::Dtype::float32 || d == ar::Dtype::bfloat16 || d == ar::Dtype::float16; }

// x [1, n, C] with the style [1, m] beside every token when `in_width` is C + m.
Array with_style(const Array& x, const std::optional<Array>& style, int64_t in_width) {
  // The dimensions below are read from arrays of known rank. A failed x leaves here as it is and
  // so keeps its error for the caller's check.
  if (!style || !x.ok() || !style->ok() || x.ndim() != 3 || style->ndim() != 2) return x;
  const int64_t n = x.dim(1), m = style->dim(1);
  // With 48 features and a style of 128 values, a weight of input width 176 takes the style, and
  // one of width 48 gets x alone.
  if (in_width != x.dim(2) + m) return x;
  // The style is cast to x's type, so a half-precision x keeps its type after the join on the
  // channel axis.
  return ar::concatenate({x, ar::astype(ar::broadcast_to(ar::reshape(*style, {1, 1, m}), {1, n, m}), x.dtype())}, 2);
}

}  // namespace

InferenceResult<std::vector<float>> kokoro_host_floats(const Array& a, std::string_view what) {
  if (!a.ok()) return ke::failed(a.error());
  // Checked before the cast, which would turn integers into floats without complaint.
  if (!is_float(a.dtype())) return ke::failed(ke::not_float32(what, ar::dtype_name(a.dtype())));
  auto v = ar::astype(a, ar::Dtype::float32).to_vector<float>();
  if (!v) return ke::failed(v.error());
  return std::move(*v);
}

// ---- layers ----

Array kokoro_linear(const KokoroLinear& l, const Array& x) {
  // The weight is stored [out, in], so its transpose lets the last axis of x be the input width.
  // With a bias, product and sum are one operation.
  if (l.bias) return ar::addmm(*l.bias, x, ar::transpose(l.weight));
  return ar::matmul(x, ar::transpose(l.weight));
}

Array kokoro_layer_norm(const KokoroLayerNorm& n, const Array& x) { return ar::layer_norm(x, n.weight, n.bias, n.eps); }

Array kokoro_split_heads(const Array& x, int64_t batch, int64_t length, int64_t heads, int64_t head_dim) {
  // The reshape must come first: it cuts the last axis into runs of head_dim values, and the
  // transpose then puts the heads before the length so that attention runs per head.
  return ar::transpose(ar::reshape(x, {batch, length, heads, head_dim}), {0, 2, 1, 3});
}

// Self-attention followed by a feed-forward block. Each block's input is added to its output
// before the layer norm, so the norms come last.
Array kokoro_albert_layer(const AlbertLayer& layer, const Array& x) {
  if (!x.ok()) return x;
  if (x.ndim() != 3) return Array::failed(Error(ke::unexpected_shape("ALBERT inputs", ar::shape_text(x.shape()), "[B, T, C]")));
  const int64_t B = x.dim(0), T = x.dim(1), Nh = layer.num_heads, Dh = layer.head_dim;
  const Array q = kokoro_split_heads(array::qlinear_forward(layer.query, x), B, T, Nh, Dh);
  const Array k = kokoro_split_heads(array::qlinear_forward(layer.key, x), B, T, Nh, Dh);
  const Array v = kokoro_split_heads(array::qlinear_forward(layer.value, x), B, T, Nh, Dh);
  // Dividing the scores by the root of the head width keeps them in range as heads get wider: a
  // width of 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  // Every head and block of query rows at once, on the pool.
  const Array context =
      ar::reshape(ar::transpose(ar::scaled_dot_product_attention(q, k, v, scale), {0, 2, 1, 3}), {B, T, Nh * Dh});
  // The residual is the layer's own input x here, while the sum after the feed-forward block takes
  // h, the normalised result of this step.
  const Array h =
      kokoro_layer_norm(layer.attention_layer_norm, ar::add(x, array::qlinear_forward(layer.dense, context)));
  const Array f = array::qlinear_forward(layer.ffn_output, ar::activations::gelu(array::qlinear_forward(layer.ffn, h)));
  return kokoro_layer_norm(layer.full_layer_layer_norm, ar::add(f, h));
}

Array kokoro_conv1d(const Array& x, const Array& weight, const std::optional<Array>& bias, int padding, int dilation) {
  Array y = ar::conv1d(x, weight, 1, padding, dilation, 1);
  // Channels are the last axis, so the bias broadcasts over batch and length.
  if (bias) y = ar::add(y, *bias);
  return y;
}

// ---- front half ----

std::vector<int32_t> kokoro_token_ids(std::string_view text, uint32_t n_token) {
  // Needs n_token above 2, since the modulus below is n_token - 2 in unsigned arithmetic.
  std::vector<int32_t> ids{1};
  // Bytes below 128 are exactly the ASCII characters of UTF-8 text; every other byte belongs to
  // a character that does not contribute.
  for (unsigned char c : text) {
    // Adding 2 keeps ids 0 and 1 for the markers. With n_token 178, 'H' is 72 % 176 + 2 = 74 and
    // each ASCII character has its own id; with 100, code 127 folds to 127 % 98 + 2 = 31.
    if (c < 128) ids.push_back(static_cast<int32_t>(c % (n_token - 2) + 2));
  }
  ids.push_back(0);
  return ids;
}

InferenceResult<Array> kokoro_encode(const KokoroBackend& b, std::span<const int32_t> ids) {
  const PlBertEncoder& e = b.encoder;
  const int64_t n = static_cast<int64_t>(ids.size());
  if (!e.position_embeddings.ok()) return ke::failed(e.position_embeddings.error());
  // A scalar has no first axis to ask for, so it counts as a table without rows.
  const int64_t positions = e.position_embeddings.ndim() == 0 ? 0 : e.position_embeddings.dim(0);
  // The limit covers the two markers too: a table of 24 rows takes 22 contributing characters.
  if (n > positions) return ke::failed(ke::text_too_long(static_cast<uint64_t>(n), static_cast<uint64_t>(positions)));
  // Also protects the loop below, where the layer index is taken modulo the number of layers.
  if (e.layers.empty()) return ke::failed(std::string(ke::no_encoder_layers));

  const Array tokens = Array::from_vector(std::vector<int32_t>(ids.begin(), ids.end()), {n});
  // The -1 takes the table's width, and the leading 1 is the batch axis the ALBERT layers ask for.
  const Array word = ar::reshape(ar::take(e.word_embeddings, tokens, 0), {1, n, -1});
  const Array position =
      ar::reshape(ar::take(e.position_embeddings, ar::arange(0, static_cast<double>(n), 1, ar::Dtype::int32), 0),
                  {1, n, -1});
  // The whole text is one segment, so each token reads row 0 of this table.
  const Array token_type = ar::reshape(ar::take(e.token_type_embeddings, ar::zeros({n}, ar::Dtype::int32), 0), {1, n, -1});
  Array x = kokoro_linear(e.mapping_in, ar::add(ar::add(word, position), token_type));
  // Passes reuse the loaded layers in turn: with 2 layers, four passes run layers 0, 1, 0, 1.
  for (uint32_t i = 0; i < b.config.albert_passes; ++i) x = kokoro_albert_layer(e.layers[i % e.layers.size()], x);
  return checked(array::qlinear_forward(b.bert_encoder, x));
}

uint64_t kokoro_duration_from_value(float value) {
  // The sign is dropped before rounding, so -2.5 gives 3 just as 2.5 does.
  const float r = std::round(std::abs(value));
  uint64_t d = 0;
  // NaN and values from 2^64 up are sorted out before the cast, because converting them to an
  // integer is undefined in C++.
  if (std::isnan(r)) {
    d = 0;
  } else if (r >= 18446744073709551616.0f) {
    d = std::numeric_limits<uint64_t>::max();
  } else {
    d = static_cast<uint64_t>(r);
  }
  // A token keeps at least one frame: 0.0, -0.4 and NaN come out as 1.
  return std::max<uint64_t>(d, 1);
}

InferenceResult<std::vector<uint64_t>> kokoro_durations(const DurationPredictor& p, const Array& hidden,
                                                        const std::optional<Array>& prosody) {
  if (!hidden.ok()) return ke::failed(hidden.error());
  // Without convolutions the output layer and the prosody style are not consulted; just the token
  // count of the hidden states matters.
  if (p.conv_layers.empty()) {
    if (hidden.ndim() < 2) return ke::failed(ke::unexpected_shape("hidden states", ar::shape_text(hidden.shape()), "[1, n, D]"));
    return std::vector<uint64_t>(static_cast<size_t>(hidden.dim(1)), kDurationWithoutPredictor);
  }
  Array x = hidden;
  for (const KokoroConv& c : p.conv_layers) {
    // The input width is the last axis of [Cout, K, Cin]. A failed or misshapen weight gives 0,
    // which matches no joined width, and the convolution then reports the error.
    const int64_t in_width = c.weight.ok() && c.weight.ndim() == 3 ? c.weight.dim(2) : 0;
    // The style is offered again at each layer because a convolution's output no longer carries
    // it. Padding 1 keeps the token count for a kernel of 3, and the maximum with zero is a ReLU.
    x = ar::maximum(kokoro_conv1d(with_style(x, prosody, in_width), c.weight, c.bias, 1, 1), Array(0.0f));
  }
  if (p.output) {
    const Array& w = p.output->weight;
    x = kokoro_linear(*p.output, with_style(x, prosody, w.ok() && w.ndim() == 2 ? w.dim(1) : 0));
  }
  if (!x.ok()) return ke::failed(x.error());
  if (x.ndim() != 3) return ke::failed(ke::unexpected_shape("duration predictions", ar::shape_text(x.shape()), "[1, n, C]"));
  // Channel 0 holds the predicted duration; further channels are not read.
  auto values = kokoro_host_floats(ar::slice_axis(x, 2, 0, 1), "duration values");
  if (!values) return std::unexpected(values.error());
  std::vector<uint64_t> durations;
  durations.reserve(values->size());
  for (float v : *values) durations.push_back(kokoro_duration_from_value(v));
  return durations;
}

Array kokoro_text_to_mel(const TextToMel& stage, const Array& hidden, const Array& style) {
  if (!hidden.ok()) return hidden;
  if (!style.ok()) return style;
  if (hidden.ndim() != 3 || style.ndim() != 2) {
    const bool hidden_ok = hidden.ndim() == 3;
    return Array::failed(Error(hidden_ok ? ke::unexpected_shape("styles", ar::shape_text(style.shape()), "[1, m]")
                                         : ke::unexpected_shape("hidden states", ar::shape_text(hidden.shape()), "[1, n, D]")));
  }
  const int64_t n = hidden.dim(1), d0 = hidden.dim(2), m = style.dim(1);
  Array h = hidden;
  // A projection accepts a style of its own input width. Without one, the style is added when it
  // is as wide as the hidden states and otherwise left out.
  if (stage.style_proj) {
    h = ar::add(h, array::qlinear_forward(*stage.style_proj, ar::broadcast_to(style, {1, n, m})));
  } else if (m == d0) {
    h = ar::add(h, ar::broadcast_to(style, {1, n, d0}));
  }
  // Comes after the style is added, so the projection works on text and style together.
  if (stage.text_proj) h = array::qlinear_forward(*stage.text_proj, h);
  return h;
}

InferenceResult<Array> kokoro_align(const Array& features, std::span<const uint64_t> durations) {
  if (!features.ok()) return ke::failed(features.error());
  if (!is_float(features.dtype())) {
    return ke::failed(ke::not_float32("text-to-mel features", ar::dtype_name(features.dtype())));
  }
  // One batch is required because the frames are gathered along axis 1 and the zero padding below
  // is built for a batch of 1.
  if (features.ndim() != 3 || features.dim(0) != 1) {
    return ke::failed(ke::unexpected_shape("text-to-mel features", ar::shape_text(features.shape()), "[1, n, D]"));
  }
  // Rows past the feature count get no frames; a row without a duration is not copied.
  const size_t n = std::min(durations.size(), static_cast<size_t>(features.dim(1)));
  // The sum runs over all durations, including those beyond the features, since these become zero
  // frames.
  uint64_t total = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    // Comparing with the remaining room cannot overflow, while adding first could wrap. It must
    // come before the reserve: a saturated duration would otherwise ask for 2^64 - 1 indices.
    if (durations[i] > wav::kMaxSamples - total) return ke::failed(ke::too_many_frames(wav::kMaxSamples));
    total += durations[i];
  }
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(total));
  // Durations {1, 2} give the row indices 0, 1, 1.
  for (size_t i = 0; i < n; ++i) rows.insert(rows.end(), static_cast<size_t>(durations[i]), static_cast<int64_t>(i));
  const Array frames = ar::take(ar::astype(features, ar::Dtype::float32), Array::from_vector(std::move(rows)), 1);
  if (!frames.ok()) return ke::failed(frames.error());
  // Frames of durations beyond the features stay zero, as in a buffer filled only where rows exist.
  const int64_t missing = static_cast<int64_t>(total) - frames.dim(1);
  if (missing > 0) {
    return checked(ar::concatenate({frames, ar::zeros({1, missing, features.dim(2)})}, 1));
  }
  return checked(frames);
}

// ---- the entry point ----

InferenceResult<std::string> synthesize_kokoro(const KokoroBackend& b, std::string_view text,
                                               std::optional<std::string_view> voice, std::string_view output_path) {
  info("synthesizing speech with Kokoro", {{"text_len", std::to_string(text.size())},
                                           {"voice", voice ? std::string(*voice) : std::string("default")},
                                           {"output", std::string(output_path)}});
  // Errors of the stages return early, and the output file is touched in the last step, so a
  // refused text leaves no file.
  const std::vector<int32_t> ids = kokoro_token_ids(text, b.config.n_token);
  auto hidden = kokoro_encode(b, ids);
  if (!hidden) return std::unexpected(hidden.error());
  // The pack's row is chosen by the characters spoken, the two markers not counted.
  auto style = kokoro_voice_style(b, voice, ids.size() - 2);
  if (!style) return std::unexpected(style.error());
  auto durations = kokoro_durations(b.duration_predictor, *hidden, style->prosody);
  if (!durations) return std::unexpected(durations.error());
  uint64_t total = 0;
  // This sum serves the log line. A value that would overflow it is skipped here, and kokoro_align
  // does the refusing.
  for (uint64_t d : *durations) total = d > std::numeric_limits<uint64_t>::max() - total ? total : total + d;
  info("duration prediction complete", {{"phones", std::to_string(ids.size())}, {"total_frames", std::to_string(total)}});
  // Stop requests are looked at between stages, so a stage that has begun runs to its end.
  if (async::stop_requested()) return inference::stopped_on_request();
  // The text-to-mel stage returns a bare array; kokoro_align checks it first and hands on its
  // error.
  auto aligned = kokoro_align(kokoro_text_to_mel(b.text_to_mel, *hidden, style->decoder), *durations);
  if (!aligned) return std::unexpected(aligned.error());

  if (async::stop_requested()) return inference::stopped_on_request();
  auto waveform = kokoro_waveform(b.decoder, kokoro_decode(b.decoder, *aligned));
  if (!waveform) return std::unexpected(waveform.error());
  if (async::stop_requested()) return inference::stopped_on_request();  // no file once nobody waits for it
  const std::vector<int16_t> samples = kokoro_pcm16(*waveform);
  if (auto w = wav::write_pcm16(fs::path(std::string(output_path)), samples, b.config.sample_rate); !w) {
    return ke::failed(w.error(), ke::write_wav(w.error().message));
  }
  info("WAV file written",
       {{"path", std::string(output_path)},
        {"samples", std::to_string(samples.size())},
        {"duration_secs", fmt::format("{}", static_cast<float>(samples.size()) / static_cast<float>(b.config.sample_rate))}});
  return std::string(output_path);
}

}  // namespace vek::backend
