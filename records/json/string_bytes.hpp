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

// Whether none of the 1 to 16 bytes at `p` is '"', '\\' or below 0x20 (bytes from 0x80 pass, as
// with `kAsciiOnly`): a key, id or name tested as one 16-byte vector, filled from overlapping
// loads, so nothing past the end is read and a byte seen twice does no harm.
inline bool short_needs_no_escape(const char* p, size_t n) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  uint64_t halves[2];
  if (n >= 8) {
    std::memcpy(&halves[0], p, 8);
    std::memcpy(&halves[1], p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    halves[0] = halves[1] = head | (static_cast<uint64_t>(tail) << 32);
  } else if (n >= 2) {
    uint16_t head, tail;
    std::memcpy(&head, p, 2);
    std::memcpy(&tail, p + n - 2, 2);
    halves[0] = halves[1] = (head | (static_cast<uint64_t>(tail) << 16)) * 0x0000000100000001ULL;
  } else {
    halves[0] = halves[1] = static_cast<unsigned char>(*p) * 0x0101010101010101ULL;
  }
  Bytes x;
  std::memcpy(&x, halves, sizeof x);
  const auto bad = (x == '"') | (x == '\\') | (x < 0x20);
  uint64_t found[2];
  std::memcpy(found, &bad, sizeof found);
  return !(found[0] | found[1]);
}

}  // namespace vek::json::string_bytes
