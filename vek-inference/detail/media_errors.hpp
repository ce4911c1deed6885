// The failure texts of the inference tools and media requests (speech synthesis and
// transcription, image and video generation, the tool dispatcher): the payloads of
// "inference failed: {}", built here from their templates so every message of these roads is
// found in one place. No text ever holds an API key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vek::inference::media_errors {

// ---- the tool dispatcher ----
inline std::string unknown_tool(std::string_view name) { return fmt::format("unknown inference tool: {}", name); }
// Takes the reader's own message as its tail, so the caller passes only the reason: "missing
// field" becomes "bad params: missing field". The "inference failed: " prefix belongs to the error
// that carries this payload and must not be repeated here.
inline std::string bad_params(std::string_view reader) { return fmt::format("bad params: {}", reader); }

// ---- both speech roads ----
inline std::string not_elevenlabs(std::string_view id) {
  return fmt::format("model {} is not an ElevenLabs proprietary model", id);
}
// Pass the variable's name, never its value: the argument is copied into the text unchanged, and
// these texts must not hold a key.
inline std::string missing_env(std::string_view name) { return fmt::format("missing environment variable {}", name); }
// "401 Unauthorized", or the number and "<unknown status code>".
std::string status_with_reason(int status);
// What converting the produced audio into a requested format reports.
inline std::string audio_conversion_failed(std::string_view format, std::string_view why) {
  // Both parameters are string views, so swapped arguments still compile; the format comes first,
  // then the reason.
  return fmt::format("convert audio to {} with ffmpeg: {}", format, why);
}

// ---- speech synthesis ----
inline constexpr std::string_view no_tts_models = "no text-to-speech models available";
// The id lands after "model source:" exactly as handed in, with no lookup of the model behind it.
inline std::string tts_not_implemented(std::string_view id) {
  return fmt::format("text-to-speech not implemented for model source: {}", id);
}
// Covers an exchange that failed before its answer could be judged; `tts_read_body` covers a body
// that could not be read, and `tts_returned` an answer reported by its status.
inline std::string tts_request_failed(std::string_view e) { return fmt::format("ElevenLabs TTS request failed: {}", e); }
inline std::string tts_read_body(std::string_view e) { return fmt::format("read ElevenLabs TTS body: {}", e); }
inline std::string tts_returned(int status, std::string_view body) {
  // The status is expanded first, so 401 with the body "denied" gives "ElevenLabs TTS returned 401
  // Unauthorized: denied". The body goes in whole, with no length limit, and braces in it stay
  // literal because fmt parses only the template.
  return fmt::format("ElevenLabs TTS returned {}: {}", status_with_reason(status), body);
}
inline std::string native_tts(std::string_view e) { return fmt::format("native TTS: {}", e); }
// A fixed text with no room for a cause, unlike `kokoro_task_join`, which appends the text it is
// given.
inline constexpr std::string_view kokoro_poisoned = "kokoro backend mutex poisoned";
inline std::string kokoro_task_join(std::string_view e) { return fmt::format("kokoro task join: {}", e); }
inline constexpr std::string_view flux_poisoned = "flux backend mutex poisoned";
inline std::string flux_task_join(std::string_view e) { return fmt::format("flux task join: {}", e); }

// The Qwen3-TTS controls: `fields` in list notation (["reference_text", "voice_instruction"]).
inline std::string elevenlabs_controls_strict(std::string_view fields) {
  // The adjacent literals join into one template, so the space ending each piece keeps the words
  // apart. `fields` must arrive already in list notation, since it is inserted as plain text.
  return fmt::format(
      "ElevenLabs backend does not support Qwen3-TTS advanced controls {}; route to a Qwen3-TTS model or set "
      "strict_capabilities = false",
      fields);
}
// The model comes before the fields; both are string views, so the compiler does not catch a swap.
inline std::string other_model_controls_strict(std::string_view model, std::string_view fields) {
  return fmt::format(
      "model {} does not support Qwen3-TTS advanced controls {}; route to a Qwen3-TTS model or set "
      "strict_capabilities = false to degrade",
      model, fields);
}
inline std::string qwen3_native_controls_strict(std::string_view fields) {
  return fmt::format(
      "native MLX TTS backend does not yet implement Qwen3-TTS advanced controls {}; run on non-Apple-Silicon to use "
      "the Python mlx-audio fallback, or set strict_capabilities = false",
      fields);
}
// Counterpart of `elevenlabs_controls_strict` for a request that goes on without the controls. It
// has no placeholder, so it cannot say which fields were dropped.
inline constexpr std::string_view elevenlabs_controls_ignored = "Qwen3-TTS advanced controls ignored by ElevenLabs backend";
inline constexpr std::string_view other_model_controls_ignored =
    "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend — ignored (set strict_capabilities=true to error instead)";
inline constexpr std::string_view qwen3_native_controls_ignored =
    "Qwen3-TTS advanced controls are not yet implemented in the native MLX TTS backend; synthesizing without "
    "cloning/voice-design";

// ---- speech transcription ----
inline constexpr std::string_view no_stt_models = "no speech-to-text models available";
inline std::string stt_not_implemented(std::string_view id) {
  return fmt::format("speech-to-text not implemented for model source: {}", id);
}
inline std::string native_stt(std::string_view e) { return fmt::format("native STT: {}", e); }
inline std::string stt_request_failed(std::string_view e) { return fmt::format("ElevenLabs STT request failed: {}", e); }
inline std::string stt_read_body(std::string_view e) { return fmt::format("read ElevenLabs STT body: {}", e); }
// Same shape as `tts_returned`, with the reason phrase supplied by `status_with_reason`.
inline std::string stt_returned(int status, std::string_view body) {
  return fmt::format("ElevenLabs STT returned {}: {}", status_with_reason(status), body);
}
inline std::string stt_parse(std::string_view e) { return fmt::format("parse ElevenLabs STT response: {}", e); }
// Separate from `stt_parse`, which reports a response that could not be parsed and carries the
// parser's message; here there is no inner error to quote.
inline constexpr std::string_view stt_missing_text = "ElevenLabs STT response missing text";

// ---- image and video generation ----
inline std::string image_not_implemented(std::string_view id) {
  return fmt::format("image generation not implemented for model source: {}", id);
}
inline std::string video_not_implemented(std::string_view id) {
  return fmt::format("video generation not implemented for model source: {}", id);
}
inline constexpr std::string_view no_image_models = "no image generation models available";
inline constexpr std::string_view no_video_models = "no video generation models available";
inline constexpr std::string_view ltx_poisoned = "ltx backend mutex poisoned";
inline std::string ltx_task_join(std::string_view e) { return fmt::format("ltx task join: {}", e); }
// `os_error` is followed by a full stop and the install hint, so it reads best without its own
// closing stop: "failed to spawn `x`: not found. Install with ...".
inline std::string mflux_spawn(std::string_view program, std::string_view os_error) {
  return fmt::format("failed to spawn `{}`: {}. Install with `uv pip install mflux` and put its venv's bin on PATH.",
                     program, os_error);
}
inline std::string ltx_spawn(std::string_view program, std::string_view os_error) {
  return fmt::format(
      "failed to spawn `{}`: {}. Install it with `uv sync` in a clone of the ltx-2-mlx source repository and put that "
      "environment's bin folder (.venv/bin) on PATH.",
      program, os_error);
}
// The status is text rather than a number, so the caller decides how an exit code is worded. The
// program's name is fixed here, whereas `mflux_spawn` receives it.
inline std::string mflux_exit(std::string_view status, std::string_view err) {
  return fmt::format("mflux-generate exited with status {}: stderr={}", status, err);
}
// Error output precedes standard output in both the parameters and the text. Both are inserted
// whole, so any shortening has to happen before the call.
inline std::string ltx_exit(std::string_view status, std::string_view err, std::string_view out) {
  return fmt::format("ltx-2-mlx exited with status {}: stderr={} stdout={}", status, err, out);
}
// A generator that reported success without leaving its file.
inline std::string no_output_file(std::string_view program, std::string_view path) {
  return fmt::format("{} exited with success but wrote no file at {}", program, path);
}

}  // namespace vek::inference::media_errors
