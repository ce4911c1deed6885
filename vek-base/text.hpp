// Text helpers shared across the libraries: case mapping, white space, trimming and base64. Which
// case rule a caller wants differs on purpose: byte folding for protocol tokens, header names and
// model names (vek-base/ascii.hpp, with the C locale's white space); ICU's full Unicode mapping
// for words a person wrote; each character's own mapping, without context, for tokenizer input
// and page text. All are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Full Unicode lower-casing (upper-casing) of the root locale: a final sigma becomes ς, ß becomes
// SS, İ becomes i + combining dot. ASCII text maps byte by byte. An invalid UTF-8 sequence becomes
// U+FFFD.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);
// Each character replaced by its own full lower-case mapping, one at a time: no context, so a
// final sigma stays σ; İ becomes i + combining dot. An invalid UTF-8 sequence becomes U+FFFD.
std::string unicode_lower_by_character(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);
// White_Space characters removed at the start, at the end, or at both ends; an invalid byte is
// not white space.
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The bytes of padded standard base64; none when the length is not a multiple of four or a
// character is outside the alphabet.
std::optional<std::string> base64_decode(std::string_view b64);

}  // namespace vek
