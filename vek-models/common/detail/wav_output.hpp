// Mono 16-bit PCM WAV output: the 44-byte RIFF header and the samples, every field
// little-endian. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vek-base/error.hpp"

namespace vek::backend::wav {

// The most samples a file can count: its RIFF size field, 36 + 2 × samples, has 32 bits.
inline constexpr uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;

// The whole file: header then samples. `samples` holds at most kMaxSamples values.
std::string pcm16_bytes(std::span<const int16_t> samples, uint32_t sample_rate);

// Writes the file in one write that creates or truncates `path`; the folder must exist. A
// failure may leave part of the file.
Result<void> write_pcm16(const std::filesystem::path& path, std::span<const int16_t> samples, uint32_t sample_rate);

}  // namespace vek::backend::wav
