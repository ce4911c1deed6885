// The stream readers' memory of a stream's last plain text event, shared by the protocols'
// readers. Internal to them.
//
// A model streams one token per event, each event laid out like the one before but for its text;
// an event that matches the remembered layout around its text string reads as that text
// without a scan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::inference::detail {

// The layout of the last plain text chunk or event of a stream: the text before and after its
// text string.
struct TextShape {
  bool valid = false;
  std::string prefix, suffix;
};

// Text that may stand between the quotes of a JSON string as it is: no quote, backslash or
// control character (the reader's text is well-formed UTF-8 already).
inline bool plain_string_text(std::string_view t) {
  for (unsigned char c : t)
    if (c == '"' || c == '\\' || c < 0x20) return false;
  return true;
}

// A payload that differs from the last plain text one only inside its text string has the same
// tokens but that one string, so it reads the same way with the new text: that text. `shape`:
// the reader's memory of its stream, whose text is well-formed UTF-8; null elsewhere.
inline std::optional<std::string_view> text_in_shape(const TextShape* shape, std::string_view payload) {
  if (shape == nullptr || !shape->valid || payload.size() < shape->prefix.size() + shape->suffix.size() ||
      !payload.starts_with(shape->prefix) || !payload.ends_with(shape->suffix))
    return std::nullopt;
  std::string_view mid =
      payload.substr(shape->prefix.size(), payload.size() - shape->prefix.size() - shape->suffix.size());
  if (!plain_string_text(mid)) return std::nullopt;
  return mid;
}

// Remembers the payload's layout around its text string, which stood there unescaped.
inline void remember_shape(TextShape& shape, std::string_view payload, size_t text_begin, size_t text_end) {
  shape.prefix.assign(payload.substr(0, text_begin));
  shape.suffix.assign(payload.substr(text_end));
  shape.valid = true;
}

}  // namespace vek::inference::detail
