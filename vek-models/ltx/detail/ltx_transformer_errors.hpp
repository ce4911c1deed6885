// Every failure text of the LTX layers, rotary tables, text connector and transformer, built
// here from its template. Array operations carry them as the error of a failed array; loaders
// return them as the payload of an inference-failed InferenceError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vek-array/array.hpp"

namespace vek::backend::ltx_transformer_errors {

inline array::Array failed_array(std::string text) { return array::Array::failed(Error(std::move(text))); }

// ---- layers ----
inline std::string ada_chunk_rank(int64_t rank) {
  return fmt::format("ada_chunk: unsupported timestep embedding rank {}", rank);
}
inline std::string ada_chunk_table_rank(int64_t rank) {
  return fmt::format("ada_chunk: scale-shift table must have at least 2 dimensions, got {}", rank);
}
inline std::string input_rank(std::string_view what, int64_t want, int64_t have) {
  return fmt::format("{} must have {} dimensions, got {}", what, want, have);
}

// ---- rotary tables ----
inline constexpr std::string_view axis_count_mismatch = "positions axis count mismatch";
inline std::string negative_grid(int64_t value) { return fmt::format("rotary grid size {} is negative", value); }
inline std::string bad_frame_rate(float fps) {
  return fmt::format("rotary tables need a positive frame rate, got {}", fps);
}
inline std::string rope_width(uint64_t width, uint64_t axes) {
  return fmt::format("rotary width {} has no frequency for each of {} axes", width, axes);
}

// ---- connector ----
inline constexpr std::string_view no_registers = "learnable registers must hold at least one register";
inline std::string registers_rank(int64_t rank) {
  return fmt::format("learnable registers must have 2 dimensions, got {}", rank);
}

// ---- transformer ----
inline std::string embedded_rank(int64_t rank) { return fmt::format("embedded_ts unexpected rank {}", rank); }
inline std::string timestep_rank(int64_t rank) {
  return fmt::format("timestep must be [N] or [B, T], got {} dimensions", rank);
}
inline constexpr std::string_view audio_embedded_missing = "audio_embedded_ts must be set when audio_hidden is";
inline constexpr std::string_view audio_prompt_missing = "audio_prompt_emb required when audio is active";
inline constexpr std::string_view v2a_gate_missing = "av_ca_v2a_gate_emb required when audio is active";
inline constexpr std::string_view audio_cross_missing = "av_ca_audio_emb required when audio is active";

}  // namespace vek::backend::ltx_transformer_errors
