// The bytes a JSON string's text cannot hold as they are, found eight at a time: a quote, a
// backslash, a control byte, and for a scan that checks UTF-8 on its own also any byte outside
// ASCII. One home for the reader, the writer and the stream accumulator.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vek::json::string_bytes {

// Mark bytes outside ASCII too (`marks`' `high`), or not.
inline constexpr uint64_t kNonAscii = 0x8080808080808080ULL;
inline constexpr uint64_t kAsciiOnly = 0;

// The eight bytes at `p` as a word, the first byte lowest.
inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// A bit at the top of each byte of `w` (from `load_word`) that is '"', '\\' or below 0x20, and
// with `high` = kNonAscii of each byte from 0x80. The lowest bit marks the first such byte
// exactly; bits above it may be false (a borrow runs upward).
constexpr uint64_t marks(uint64_t w, uint64_t high) {
  const uint64_t quote = (w ^ 0x2222222222222222ULL) - 0x0101010101010101ULL;
  const uint64_t slash = (w ^ 0x5c5c5c5c5c5c5c5cULL) - 0x0101010101010101ULL;
  const uint64_t ctrl = w - 0x2020202020202020ULL;
  return (((quote | slash | ctrl) & ~w) | (w & high)) & 0x8080808080808080ULL;
}

// Where in its word the byte of the lowest mark of `bits` (not zero) lies.
inline size_t first_marked(uint64_t bits) { return static_cast<size_t>(std::countr_zero(bits)) / 8; }

}  // namespace vek::json::string_bytes
