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

using inference::failed;

inline std::string missing_tensor(std::string_view name) { return fmt::format("missing tensor: {}", name); }

// ---- loading ----
// A model folder whose layer stack has another length than the fixed configuration's.
inline std::string configuration_mismatch(std::string_view prefix, uint64_t expected, uint64_t found) {
  std::string_view stack = prefix;
  if (stack.ends_with('.')) stack.remove_suffix(1);
  return fmt::format("the model folder's configuration does not match the model: {} has {} layers, the model has {}",
                     stack, found, expected);
}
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
// Writing the image, named by its format ("save PNG: ...", "save JPEG: ...").
inline std::string save_image(std::string_view format, std::string_view cause) {
  return fmt::format("save {}: {}", format, cause);
}
inline std::string unsupported_format(std::string_view path) {
  return fmt::format("the image format of {} is not supported (png, jpg, jpeg, webp)", path);
}
// Sizes whose working memory passes the bound: the pixel count of one image, or the memory
// the pipeline would hold at once.
inline std::string too_many_pixels(uint32_t width, uint32_t height, uint64_t limit) {
  return fmt::format("image {} x {} has {} pixels, more than the {} an image may have", width, height,
                     uint64_t{width} * height, limit);
}
inline std::string gib(uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ull << 30)); }
inline std::string too_much_memory(std::string_view what, uint64_t need, uint64_t limit) {
  return fmt::format("{} would need about {} of working memory, more than the {} a generation may use", what,
                     gib(need), gib(limit));
}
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
