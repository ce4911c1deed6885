// Every failure text of LTX loading and video generation, built here from its template; each is
// the payload of an inference-failed InferenceError, except the refused modes, which are of the
// not-implemented kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vek-models/common/inference_error.hpp"

namespace vek::backend::ltx_errors {

using inference::failed;

// ---- loading ----
inline std::string missing_weight_file(std::string_view path) { return fmt::format("missing weight file: {}", path); }
inline std::string load_file(std::string_view file, std::string_view cause) {
  return fmt::format("load {}: {}", file, cause);
}

// ---- the request ----
inline constexpr std::string_view i2v_requires_image = "i2v mode requires image_path";
inline constexpr std::string_view backend_name = "native-mlx-ltx";
inline constexpr std::string_view extend_detail =
    "accepted on the request surface but not yet wired; video extension requires VAE-encoding the input clip and "
    "splicing its latents into the denoising schedule";
inline constexpr std::string_view retake_detail =
    "accepted on the request surface but not yet wired; retake requires partial-frame-range masked diffusion on "
    "VAE-encoded input latents";
inline std::unexpected<inference::InferenceError> not_implemented(std::string_view mode, std::string_view detail) {
  return std::unexpected(inference::InferenceError::mode_not_implemented(mode, backend_name, detail));
}
// Requests the pipeline cannot render: no latent row, column or audio frame, a zero rate, no
// step, or sizes whose token counts would not fit the arithmetic.
inline std::string size_too_small(std::string_view side, uint32_t value, uint32_t minimum) {
  return fmt::format("video {} {} is below the minimum of {} pixels", side, value, minimum);
}
inline std::string size_too_large(std::string_view side, uint32_t value, uint32_t maximum) {
  return fmt::format("video {} {} is above the maximum of {} pixels", side, value, maximum);
}
inline constexpr std::string_view zero_frames = "num_frames must be at least 1";
inline std::string too_many_frames(uint32_t value, uint32_t maximum) {
  return fmt::format("num_frames {} is above the maximum of {}", value, maximum);
}
inline constexpr std::string_view zero_fps = "fps must be at least 1";
inline std::string no_audio_frame(uint32_t frames, uint32_t fps) {
  return fmt::format("{} frames at {} fps are too short for one audio frame (1/25 s)", frames, fps);
}
inline constexpr std::string_view zero_steps = "steps must be at least 1";
inline constexpr std::string_view no_text_encoder =
    "the prompt cannot be encoded: no Gemma 3 text encoder is loaded (put mlx-community/gemma-3-12b-it-4bit in the "
    "Hugging Face cache, or send an empty prompt for an unconditioned video)";

// ---- image-to-video ----
inline constexpr std::string_view i2v_requires_encoder =
    "image-to-video requires the VAE encoder, which is not available in this checkpoint (missing "
    "vae_encoder.safetensors)";
// An intermediate of another rank than the step needs (a checkpoint of other sizes).
inline std::string bad_rank(std::string_view what, int64_t want, int64_t have) {
  return fmt::format("{} must have {} dimensions, got {}", what, want, have);
}
inline std::string step(std::string_view label, std::string_view cause) { return fmt::format("{}: {}", label, cause); }

// ---- after denoising ----
inline std::string load_ref_latent(std::string_view path, std::string_view cause) {
  return fmt::format("load ref latent {}: {}", path, cause);
}
inline std::string ref_latent_missing(std::string_view path) {
  return fmt::format("ref latent safetensors missing 'latent' key: {}", path);
}
inline std::string mkdir(std::string_view cause) { return fmt::format("mkdir: {}", cause); }
inline std::string write_frames(std::string_view cause) { return fmt::format("write frames: {}", cause); }
inline std::string ffmpeg_spawn(std::string_view cause) {
  return fmt::format("ffmpeg not found or failed to execute: {}. Install ffmpeg to encode video output.", cause);
}
inline std::string ffmpeg_failed(std::string_view err) { return fmt::format("ffmpeg failed: {}", err); }
inline std::string decode_audio(std::string_view cause) { return fmt::format("decode_audio_latents: {}", cause); }

}  // namespace vek::backend::ltx_errors
