// Unicode facts and transforms the tokenizer needs, over UTF-8 text, on ICU. Each function is
// pure and safe to call from any thread. Text passed in must be valid UTF-8. Lower-casing and
// White_Space are the shared ones of vek-base/text.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vek-base/error.hpp"

namespace vek::tokenizer::unicode {

enum class Form { nfc, nfd, nfkc, nfkd };

// The text in the normalization form.
Result<std::string> normalize(Form form, std::string_view text);
// Characters of general category Mn removed.
std::string strip_marks(std::string_view text);

bool is_alphanumeric(char32_t c);  // Alphabetic or a number category
bool is_numeric(char32_t c);       // general category Nd, Nl or No

// Calls `each(begin, end)` for every extended grapheme cluster of `text`, in order.
void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& each);

}  // namespace vek::tokenizer::unicode
