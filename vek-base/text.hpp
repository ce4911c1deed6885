// Text helpers shared across the libraries. Which rule a caller wants differs on purpose: byte
// folding for protocol tokens (vek-base/ascii.hpp), ICU's full Unicode mapping for words a person
// wrote (here), the tokenizer's own per-character mapping for model input (vek-tokenizer). Unicode
// white space and trimming over it live in vek-base/utf8.hpp.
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

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The bytes of padded standard base64; none when the length is not a multiple of four or a
// character is outside the alphabet.
std::optional<std::string> base64_decode(std::string_view b64);

}  // namespace vek
