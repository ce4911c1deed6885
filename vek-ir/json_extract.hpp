// Cutting a JSON candidate out of a model's answer (prose, Markdown fences). These only cut
// text: they neither parse nor validate, and answer nothing when no candidate is found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::ir {

std::optional<std::string> extract_json_object(std::string_view text);
std::optional<std::string> extract_json_array(std::string_view text);
// From the first `open` byte to its matching `close`, strings and escapes respected.
std::optional<std::string> extract_balanced(std::string_view text, char open, char close);

}  // namespace vek::ir
