// Every failure text of the Kokoro backend, built here from its template; each is the payload
// of an inference-failed InferenceError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vek-models/common/inference_error.hpp"

namespace vek::backend::kokoro_errors {

using inference::failed;

inline std::string missing_tensor(std::string_view name) { return fmt::format("missing tensor: {}", name); }
inline std::string load_safetensors(std::string_view cause) { return fmt::format("load safetensors: {}", cause); }
inline std::string read_voice(std::string_view cause) { return fmt::format("read voice: {}", cause); }
inline std::string write_wav(std::string_view cause) { return fmt::format("write WAV: {}", cause); }

// A voice name becomes a file name in the model folder, so it must be one plain component.
inline std::string invalid_voice_name(std::string_view name) {
  return fmt::format("invalid voice name: {:?}", name);
}
inline std::string voice_header_past_end(uint64_t data_start, uint64_t file_size) {
  return fmt::format("read voice: the NumPy header ends at byte {}, past the end of the {}-byte file", data_start,
                     file_size);
}
// A NumPy voice file the reader cannot take: a header it does not understand, values of
// another type, a shape its payload does not match.
inline std::string voice_header(std::string_view why) {
  return fmt::format("read voice: invalid NumPy header: {}", why);
}
inline std::string voice_dtype(std::string_view descr) {
  return fmt::format("read voice: the values are {:?}, not little-endian float32 ('<f4')", descr);
}
inline std::string voice_shape_overflows(std::string_view shape) {
  return fmt::format("read voice: the NumPy shape {} holds more values than a file can", shape);
}
inline std::string voice_shape_size(std::string_view shape, uint64_t want, uint64_t have) {
  return fmt::format("read voice: the NumPy shape {} needs {} bytes of values, the file holds {}", shape, want, have);
}
inline std::string voice_fortran_order(std::string_view shape) {
  return fmt::format("read voice: the NumPy array of shape {} is stored in column-major order", shape);
}
inline std::string text_too_long(uint64_t ids, uint64_t positions) {
  return fmt::format("text too long: {} token ids, the position table holds {}", ids, positions);
}
// An intermediate of another shape than the step expects (a checkpoint of other sizes).
inline std::string unexpected_shape(std::string_view what, std::string_view shape, std::string_view want) {
  return fmt::format("{} have the shape {}, not {}", what, shape, want);
}
inline constexpr std::string_view no_encoder_layers = "the encoder has no layers";
// Frames beyond this would give more samples than a WAV file can count.
inline std::string too_many_frames(uint64_t limit) {
  return fmt::format("the predicted durations exceed {} frames, more than a WAV file can hold", limit);
}
// An intermediate read on the host that holds no floating-point values.
inline std::string not_float32(std::string_view what, std::string_view dtype) {
  return fmt::format("{} are {}, not float32", what, dtype);
}

}  // namespace vek::backend::kokoro_errors
