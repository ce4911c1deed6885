// Every failure text of the Flux backend and the native pipeline frame, built here from its
// template; each is the payload of an inference-failed InferenceError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vek-models/common/inference_error.hpp"

namespace vek::backend::flux_errors {

inline std::unexpected<inference::InferenceError> failed(std::string text) {
  return std::unexpected(inference::InferenceError::inference_failed(std::move(text)));
}

inline std::string missing_tensor(std::string_view name) { return fmt::format("missing tensor: {}", name); }

// ---- loading ----
inline std::string clip_tokenizer_missing(std::string_view json_path) {
  return fmt::format("CLIP tokenizer missing — neither {} nor (vocab.json + merges.txt) present", json_path);
}
inline std::string clip_bootstrap_failed(std::string_view cause) {
  return fmt::format("CLIP tokenizer bootstrap failed: {}", cause);
}
inline std::string clip_bootstrap_not_produced(std::string_view json_path) {
  return fmt::format("CLIP tokenizer bootstrap ran but {} was not produced", json_path);
}
inline std::string clip_tokenizer(std::string_view cause) { return fmt::format("CLIP tokenizer: {}", cause); }
inline constexpr std::string_view t5_spiece_only =
    "T5 tokenizer: only tokenizer.json format is supported; spiece.model requires conversion to tokenizer.json first";
inline constexpr std::string_view t5_tokenizer_missing = "T5 tokenizer not found: expected tokenizer_2/tokenizer.json";
inline std::string t5_tokenizer(std::string_view cause) { return fmt::format("T5 tokenizer: {}", cause); }

// ---- the CLIP tokenizer bootstrap (texts of its own, wrapped by clip_bootstrap_failed) ----
inline std::string bootstrap_read(std::string_view path, std::string_view cause) {
  return fmt::format("read {}: {}", path, cause);
}
inline std::string bootstrap_parse(std::string_view path, std::string_view cause) {
  return fmt::format("parse {}: {}", path, cause);
}
inline std::string bootstrap_write(std::string_view path, std::string_view cause) {
  return fmt::format("write {}: {}", path, cause);
}

// ---- generation ----
inline std::string clip_tokenize(std::string_view cause) { return fmt::format("CLIP tokenize: {}", cause); }
inline std::string t5_tokenize(std::string_view cause) { return fmt::format("T5 tokenize: {}", cause); }
inline std::string save_png(std::string_view cause) { return fmt::format("save PNG: {}", cause); }
// Sizes the pipeline cannot render: at least one 16-pixel patch per side, whole patches only.
inline std::string size_too_small(std::string_view side, uint32_t value) {
  return fmt::format("image {} {} is below the minimum of 16 pixels", side, value);
}
inline std::string size_not_multiple(std::string_view side, uint32_t value) {
  return fmt::format("image {} {} is not a multiple of 16 pixels", side, value);
}
inline constexpr std::string_view zero_steps = "steps must be at least 1";
// An intermediate of another rank than the step needs (a checkpoint of other sizes).
inline std::string bad_rank(std::string_view what, int64_t want, int64_t have) {
  return fmt::format("{} must have {} dimensions, got {}", what, want, have);
}

// ---- conditioning images ----
inline constexpr std::string_view zero_target_dims = "image target dims must be non-zero";
inline std::string open_image(std::string_view path, std::string_view cause) {
  return fmt::format("open {}: {}", path, cause);
}

}  // namespace vek::backend::flux_errors
