// UTF-8 helpers over std::string_view; invalid bytes never read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vek::utf8 {

bool is_valid(std::string_view s);
// Number of code points (each invalid byte counts as one).
size_t char_count(std::string_view s);
// Length of the longest prefix of at most `max_bytes` bytes that ends on a character boundary.
size_t floor_boundary(std::string_view s, size_t max_bytes);
// The first `n` characters of `s`.
std::string_view take_chars(std::string_view s, size_t n);
// Length of the valid sequence starting at `i` (a lead byte of 0x80 or more), 0 when invalid
// (overlong, surrogate, beyond U+10FFFF or cut short). `cp` receives the code point.
size_t sequence_length(std::string_view s, size_t i, char32_t& cp);
// Decodes the code point at `i`, advancing `i`; U+FFFD for an invalid sequence (one byte).
char32_t decode(std::string_view s, size_t& i);
void append(std::string& out, char32_t cp);
// Replaces invalid sequences with U+FFFD.
std::string lossy(std::string_view s);

}  // namespace vek::utf8
