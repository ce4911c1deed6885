// Greedy token-and-duration decoding, the transcript text, word timings and the two
// transcription entry points.
#include <cmath>
#include <limits>
#include <optional>

#include "vek-array/ops.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-models/parakeet/detail/parakeet_errors.hpp"
#include "vek-models/parakeet/parakeet.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errors = parakeet_errors;

namespace {

// Id 0 has two roles: it is the joint network's answer for "no token at this frame", and it is the
// token fed to the prediction network before anything has been emitted. The decoding loop never
// records it as an emission.
constexpr uint32_t kBlank = 0;
constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

using inference::failed;

void event(log::Level level, std::string_view message, std::vector<log::Field> fields = {}) {
  // The message goes in as an argument of "{}", so braces inside it are not read as format fields.
  log::write(level, errors::kLogTarget, std::move(fields), "{}", message);
}

// Each three-byte marker becomes one space, so the result is never longer than the piece and the
// reserve is enough.
std::string replace_markers(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  size_t pos = 0;
  for (size_t f; (f = piece.find(kWordMarker, pos)) != std::string_view::npos; pos = f + kWordMarker.size()) {
    out.append(piece.substr(pos, f - pos));
    out.push_back(' ');
  }
  out.append(piece.substr(pos));
  return out;
}

// Brings logits of any shape to the host as one flat vector. The dtype is checked before the copy,
// so another element type is reported by name.
InferenceResult<std::vector<float>> host_logits(const Array& logits) {
  if (!logits.ok()) return failed(logits.error());
  if (logits.dtype() != ar::Dtype::float32) return failed(errors::logits_not_float(ar::dtype_name(logits.dtype())));
  auto v = ar::flatten(logits).to_vector<float>();
  if (!v) return failed(v.error());
  return std::move(*v);
}

// The text of the emitted tokens: pieces with word markers as spaces, trimmed; ids outside
// the vocabulary are left out and reported.
std::string assemble_text(const std::vector<uint32_t>& tokens, const std::vector<std::string>& vocabulary) {
  std::string text;
  uint64_t outside = 0;
  for (uint32_t t : tokens) {
    if (t < vocabulary.size()) {
      text += replace_markers(vocabulary[t]);
    } else {
      ++outside;
    }
  }
  if (outside > 0) {
    event(log::Level::warn, errors::warn_oov,
          {{"oov_count", std::to_string(outside)}, {"vocab_size", std::to_string(vocabulary.size())}});
  }
  // A marked first piece leaves a leading space: "▁he", "llo", "▁you" join to " hello you", which
  // is trimmed to "hello you".
  return std::string(trim_white_space(text));
}

// Start and end count encoder frames; finish_word turns them into seconds.
struct WordInProgress {
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Closes the current word and leaves the optional empty, so the next piece starts afresh. Without
// a word it does nothing, and a word that gathered no text is dropped.
void finish_word(std::optional<WordInProgress>& word, std::vector<WordTiming>& out) {
  if (!word) return;
  if (!word->text.empty()) {
    // The frame number is multiplied as a double and only the product is narrowed to float.
    out.push_back({static_cast<float>(static_cast<double>(word->start) * kParakeetFrameSeconds),
                   static_cast<float>(static_cast<double>(word->end) * kParakeetFrameSeconds), std::move(word->text)});
  }
  word.reset();
}

}  // namespace

// The strict comparison keeps the first of equal maxima, so {1, 3, 3} gives 1. NaN never compares
// greater, and an empty span gives 0, which the decoder reads as blank for tokens and as zero
// frames for durations.
uint64_t tdt_argmax(std::span<const float> values) {
  uint64_t best = 0;
  float top = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > top) {
      top = values[i];
      best = i;
    }
  }
  return best;
}

// One pair of zero arrays per LSTM layer, with a batch of one. prediction_step refuses a state
// whose count differs from the network's layers.
std::vector<LstmState> initial_lstm_state(const PredictionNetwork& net) {
  std::vector<LstmState> s;
  for (size_t i = 0; i < net.lstm.size(); ++i) {
    s.push_back({ar::zeros({1, kParakeetLstmHidden}), ar::zeros({1, kParakeetLstmHidden})});
  }
  return s;
}

// Runs one token through the embedding, the LSTM layers and the output projection. The given state
// is left untouched and the new one is returned in the step, so the decoder can decide when to
// adopt it.
InferenceResult<PredictionStep> prediction_step(const PredictionNetwork& net, uint32_t token,
                                                const std::vector<LstmState>& state) {
  if (!net.embedding.ok()) return failed(net.embedding.error());
  // A table without dimensions counts as zero rows, so every token is refused.
  const int64_t rows = net.embedding.ndim() == 0 ? 0 : net.embedding.dim(0);
  // The fed-back token is the joint network's argmax, whose width need not match the table.
  if (static_cast<int64_t>(token) >= rows) return failed(errors::token_outside_embedding(token, rows));
  if (state.size() != net.lstm.size()) return failed(errors::state_count(state.size(), net.lstm.size()));
  // An index array of one element keeps the row axis, giving the layers a batch of one.
  Array x = ar::take(net.embedding, Array::from_vector<int32_t>({static_cast<int32_t>(token)}), 0);
  PredictionStep step;
  for (size_t i = 0; i < net.lstm.size(); ++i) {
    const LstmLayer& l = net.lstm[i];
    const LstmState& s = state[i];
    // One sum holds all four gates side by side along axis 1; the lambda below cuts it up.
    Array gates = ar::add(ar::matmul(x, ar::transpose(l.wx)), ar::matmul(s.h, ar::transpose(l.wh)));
    if (l.bias) gates = ar::add(gates, *l.bias);
    if (!gates.ok()) return failed(gates.error());
    const int64_t hidden = s.h.dim(-1);
    // Gate n covers columns n * hidden up to (n + 1) * hidden: with hidden = 4, gate(2) is columns
    // 8 to 11. The order input, forget, cell, output must match the layout of the weights.
    auto gate = [&](int64_t n) { return ar::slice_axis(gates, 1, n * hidden, (n + 1) * hidden); };
    Array in = ar::sigmoid(gate(0)), forget = ar::sigmoid(gate(1)), cell = ar::tanh(gate(2)), out = ar::sigmoid(gate(3));
    Array c = ar::add(ar::multiply(forget, s.c), ar::multiply(in, cell));
    Array h = ar::multiply(out, ar::tanh(c));
    if (!h.ok()) return failed(h.error());
    step.state.push_back({h, c});
    // Each layer's hidden output is the next layer's input, and the last one goes to the
    // projection.
    x = h;
  }
  step.output = net.proj.forward(x);
  if (!step.output.ok()) return failed(step.output.error());
  return step;
}

namespace {

// The logits from an encoder frame and a prediction output already through their projections.
InferenceResult<JointLogits> joint_logits(const JointNetwork& joint, const Array& encoder_side, const Array& prediction_side) {
  // The maximum with zero is a ReLU over the summed projections. Both heads below read this same
  // z.
  Array z = ar::maximum(ar::add(encoder_side, prediction_side), Array(0.0f));
  auto token = host_logits(joint.joint_proj.forward(z));
  if (!token) return std::unexpected(token.error());
  auto duration = host_logits(joint.duration_proj.forward(z));
  if (!duration) return std::unexpected(duration.error());
  return JointLogits{std::move(*token), std::move(*duration)};
}

}  // namespace

// Takes raw inputs and projects both sides itself. The decoding loop calls joint_logits directly
// because it keeps its projections between steps.
InferenceResult<JointLogits> joint_step(const JointNetwork& joint, const Array& e, const Array& p) {
  return joint_logits(joint, joint.encoder_proj.forward(e), joint.pred_proj.forward(p));
}

// Walks the frames once. At each visited frame the best token and the best duration are chosen
// together, a non-blank token is recorded, and the position moves on by the duration. With choices
// (7, 2), (blank, 0), (9, 1) from frame 0, the visited frames are 0, 2 and 3, and the emissions
// are token 7 at frame 0 and token 9 at frame 3.
InferenceResult<TdtDecoding> parakeet_tdt_decode(const Array& encoded, const PredictionNetwork& prediction,
                                                 const JointNetwork& joint, const std::vector<std::string>& vocabulary) {
  if (!encoded.ok()) return failed(encoded.error());
  const uint64_t frames = encoded.ndim() >= 2 ? static_cast<uint64_t>(encoded.dim(1)) : 0;
  const uint64_t max_steps = 10 * frames;
  std::vector<LstmState> state = initial_lstm_state(prediction);
  // Every frame through the encoder projection in one product, not one frame per step.
  const Array encoder_side = joint.encoder_proj.forward(encoded);
  if (!encoder_side.ok()) return failed(encoder_side.error());
  uint32_t last = kBlank;
  uint64_t t = 0, steps = 0;
  std::vector<uint32_t> tokens;
  TdtDecoding out;
  // A blank leaves the token and the state as they were, so the prediction stays valid until
  // the next emission.
  std::optional<PredictionStep> pred;
  Array prediction_side;
  while (t < frames && steps < max_steps) {
    // Checked at every step, so a stop request ends a long decode without a partial result.
    if (async::stop_requested()) return inference::stopped_on_request();
    const int64_t ti = static_cast<int64_t>(t);
    if (!pred) {
      auto step = prediction_step(prediction, last, state);
      if (!step) return std::unexpected(step.error());
      pred = std::move(*step);
      // Projected once per prediction and reused for the blanks that follow; it must be renewed
      // together with pred.
      prediction_side = joint.pred_proj.forward(pred->output);
    }
    // Cuts out frame t and drops the frame axis, so the row lines up with the prediction side.
    const Array e = ar::reshape(ar::slice_axis(encoder_side, 1, ti, ti + 1), {1, -1});
    auto logits = joint_logits(joint, e, prediction_side);
    if (!logits) return std::unexpected(logits.error());
    ++steps;
    const auto token = static_cast<uint32_t>(tdt_argmax(logits->token));
    // The index of the winning duration logit is itself the number of frames: {0.1, 0.2, 0.9}
    // means 2.
    const uint64_t duration = tdt_argmax(logits->duration);
    if (token != kBlank) {
      tokens.push_back(token);
      out.emissions.push_back({t, duration, token});
      // Only an emission adopts the new LSTM state. The state has to be moved out before pred is
      // reset, and the reset forces a new prediction from the new token.
      state = std::move(pred->state);
      last = token;
      pred.reset();
    }
    // A duration of 0 still moves one frame, so the loop always advances and a frame yields at
    // most one token.
    t += std::max<uint64_t>(duration, 1);
  }
  if (steps >= max_steps) {
    event(log::Level::warn, errors::warn_step_cap,
          {{"num_frames", std::to_string(frames)},
           {"max_steps", std::to_string(max_steps)},
           {"emitted_tokens", std::to_string(tokens.size())}});
  }
  out.text = assemble_text(tokens, vocabulary);
  return out;
}

// A marked piece starts a word and an unmarked one extends it. "▁he" at frame 3 for 2 frames,
// "llo" at 5 for 1 and "▁you" at 8 for 2 give "hello" over frames 3 to 6 and "you" over 8 to 10,
// then converted to seconds.
std::vector<WordTiming> group_word_timings(std::span<const TdtEmission> emissions,
                                           const std::vector<std::string>& vocabulary) {
  std::vector<WordTiming> out;
  std::optional<WordInProgress> word;
  for (const TdtEmission& em : emissions) {
    if (em.token >= vocabulary.size()) continue;
    std::string_view rest = vocabulary[em.token];
    // Must be read before the markers are stripped, since the loop below removes the evidence.
    const bool marked = rest.starts_with(kWordMarker);
    while (rest.starts_with(kWordMarker)) rest.remove_prefix(kWordMarker.size());
    if (marked && rest.empty()) continue;  // a marker alone neither ends nor starts a word
    // An unmarked piece also opens a word when none is in progress, as at the start of the audio.
    if (marked || !word) {
      finish_word(word, out);
      word = WordInProgress{{}, em.frame, 0};
    }
    word->text.append(rest);
    // The sum saturates at the largest value; comparing with the difference keeps the test itself
    // from wrapping.
    const uint64_t reach = em.duration > std::numeric_limits<uint64_t>::max() - em.frame
                               ? std::numeric_limits<uint64_t>::max()
                               : em.frame + em.duration;
    word->end = std::max(word->end, reach);
  }
  // The last word has no following marked piece to close it.
  finish_word(word, out);
  return out;
}

InferenceResult<Transcription> transcribe_parakeet(const ParakeetBackend& backend, const std::filesystem::path& path) {
  event(log::Level::info, errors::ev_transcribing, {{"path", path.string()}});
  auto samples = read_wav_samples(path);
  if (!samples) return std::unexpected(samples.error());
  // Audio without samples is a success with empty text and no words; the later stages are not run.
  if (samples->empty()) return Transcription{};
  event(log::Level::info, errors::ev_audio,
        {{"samples", std::to_string(samples->size())},
         {"duration_secs", fmt::format("{}", static_cast<float>(samples->size()) / static_cast<float>(kParakeetSampleRate))}});
  auto features = log_mel_spectrogram(*samples);
  if (!features) return std::unexpected(features.error());
  // The samples are not used after the features exist. Clearing alone keeps the capacity, so the
  // shrink asks for the memory back before the encoder runs.
  samples->clear();
  samples->shrink_to_fit();
  event(log::Level::info, errors::ev_mel, {{"mel_frames", std::to_string(features->dim(1))}});
  if (async::stop_requested()) return inference::stopped_on_request();
  auto encoded = conformer_encoder_forward(backend, *features);
  if (!encoded) return std::unexpected(encoded.error());
  // Evaluating here reports a failure of the encoder's computation before decoding starts.
  if (auto r = ar::eval(*encoded); !r) return failed(r.error());
  event(log::Level::info, errors::ev_encoded, {{"encoder_frames", std::to_string(encoded->dim(1))}});
  auto decoded = parakeet_tdt_decode(*encoded, backend.prediction, backend.joint, backend.vocabulary);
  if (!decoded) return std::unexpected(decoded.error());
  // The text is moved and the emissions are read from separate members, so the two do not disturb
  // each other.
  Transcription result{std::move(decoded->text), group_word_timings(decoded->emissions, backend.vocabulary)};
  event(log::Level::info, errors::ev_done,
        {{"text_len", std::to_string(result.text.size())}, {"word_count", std::to_string(result.words.size())}});
  return result;
}

InferenceResult<std::string> transcribe_parakeet_text(const ParakeetBackend& backend, const std::filesystem::path& path) {
  auto r = transcribe_parakeet(backend, path);
  if (!r) return std::unexpected(r.error());
  return std::move(r->text);
}

}  // namespace vek::backend
