// Every failure text and diagnostic message of the Parakeet recogniser, built here from their
// templates (the payloads of "inference failed: {}").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::backend::parakeet_errors {

// Holds the wording of the recogniser's failures and log events in one place, so that the code
// raising them carries no text of its own. Messages with a value in them are functions that format
// a new string; fixed ones are views of string literals, which live as long as the program. The
// input stage returns the WAV texts through failed(), and its tests compare them word for word, so
// a changed text needs a changed test.
inline constexpr std::string_view kLogTarget = "vek_inference::backend::mlx_parakeet";

// ---- WAV input and features ----
inline std::string read_wav(std::string_view os_text) { return fmt::format("read wav: {}", os_text); }
// Given for fewer than 44 bytes, before the RIFF and WAVE marks are looked at.
inline constexpr std::string_view wav_too_short = "WAV file too short";
inline constexpr std::string_view not_wav = "not a valid WAV file";
// Also the answer when no usable "fmt " chunk was found: the format field then still has its
// initial 0, and the text reads "unsupported WAV format 0".
inline std::string unsupported_format(uint16_t format) {
  return fmt::format("unsupported WAV format {}, only PCM (1) supported", format);
}
// The 16000 repeats kParakeetSampleRate, which this header does not include; the two must change
// together.
inline std::string wrong_rate(uint32_t rate) { return fmt::format("expected {}Hz, got {}Hz", 16000, rate); }
// Covers a missing data chunk and one that declares size 0.
inline constexpr std::string_view no_data = "no data chunk found in WAV";
inline std::string unsupported_bits(uint16_t bits) { return fmt::format("unsupported bits_per_sample: {}", bits); }
inline constexpr std::string_view no_channels = "WAV file declares 0 channels";
// For a "fmt " chunk that declares 16 bytes or more while fewer than 16 remain in the file.
inline constexpr std::string_view fmt_past_end = "WAV fmt chunk runs past the end of the file";
// The limit is exceeded first at 671088721 samples, which would need 4194304 frames against a
// maximum of 4194303.
inline std::string audio_too_long(uint64_t samples, int64_t max_frames) {
  return fmt::format("audio too long: {} samples give more than {} mel frames", samples, max_frames);
}

// ---- loading ----
inline std::string read_vocab(std::string_view text) { return fmt::format("read tokenizer.vocab: {}", text); }
inline constexpr std::string_view empty_vocab = "empty vocabulary file";
inline std::string read_tokenizer_json(std::string_view text) { return fmt::format("read tokenizer.json: {}", text); }
inline std::string parse_tokenizer_json(std::string_view text) { return fmt::format("parse tokenizer.json: {}", text); }
inline constexpr std::string_view no_vocab_in_json = "could not extract vocabulary from tokenizer.json";
inline constexpr std::string_view no_vocab_file = "neither tokenizer.vocab nor tokenizer.json found";
inline constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
inline std::string missing_tensor(std::string_view name) { return fmt::format("missing tensor: {}", name); }
inline std::string eval_weights(std::string_view text) { return fmt::format("eval weights: {}", text); }

// ---- decoding ----
inline std::string token_outside_embedding(uint32_t token, int64_t rows) {
  // Rows are counted from 1 and ids from 0, so with 10 rows the highest id that fits is 9.
  return fmt::format("prediction network: token id {} is outside the embedding table of {} rows", token, rows);
}
// The prediction network takes one state per LSTM layer; this text reports both counts when they
// differ.
inline std::string state_count(size_t states, size_t layers) {
  return fmt::format("prediction network: {} states for {} LSTM layers", states, layers);
}
inline std::string logits_not_float(std::string_view dtype) {
  return fmt::format("joint network: {} logits cannot be read as float32", dtype);
}

// ---- events ----
inline constexpr std::string_view ev_loading = "loading Parakeet-TDT model via MLX";
inline constexpr std::string_view ev_vocab = "vocabulary loaded";
inline constexpr std::string_view ev_loading_weights = "loading safetensors weights";
inline constexpr std::string_view ev_tensors = "tensors loaded";
inline constexpr std::string_view ev_encoder = "conformer encoder loaded";
inline constexpr std::string_view ev_prediction = "prediction network loaded";
inline constexpr std::string_view ev_joint = "joint network loaded";
inline constexpr std::string_view ev_loaded = "Parakeet-TDT model loaded successfully";
inline constexpr std::string_view ev_transcribing = "transcribing audio (detailed)";
inline constexpr std::string_view ev_audio = "audio loaded";
inline constexpr std::string_view ev_mel = "mel spectrogram computed";
inline constexpr std::string_view ev_encoded = "encoder forward complete";
inline constexpr std::string_view ev_done = "transcription complete";
inline constexpr std::string_view warn_step_cap = "parakeet TDT decode hit step cap — transcription may be truncated";
inline constexpr std::string_view warn_oov = "parakeet: emitted token id outside vocab range — model/vocab mismatch";

}  // namespace vek::backend::parakeet_errors
