// Fence rules first, then the balanced scan.
#include "vek-ir/json_extract.hpp"

#include "vek-base/text.hpp"

namespace vek::ir {

namespace {

// Both extractors try candidates from the most to the least explicit and return the first that
// fits: fenced text, then a bracket scan over the whole answer. The fence helper returns views
// into the caller's text, and a string is built only for the candidate returned. A fence whose
// content does not fit is no failure; control falls through to the next attempt.
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// The text after the first `opening` up to the next fence, when there is a closing fence.
std::optional<std::string_view> fenced(std::string_view text, std::string_view opening) {
  size_t at = text.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + opening.size());
  // Searching only behind the opening keeps its own backticks from being taken for the closing
  // fence.
  size_t close = rest.find(kFence);
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

}  // namespace

std::optional<std::string> extract_balanced(std::string_view text, char open, char close) {
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escape = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // The byte after a backslash is skipped before the quote test, so an escaped quote does not
    // end the string.
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) {
      if (c == '\\') escape = true;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close) {
      // The scan starts on an open byte, so depth is at least 1 here. For (b(c)d) the first close
      // lowers 2 to 1 and the second returns the piece.
      if (depth == 1) return std::string(text.substr(start, i - start + 1));
      --depth;
    }
  }
  // No later open byte is tried: {"a":{"b":1} gives nothing, although its inner object is
  // balanced.
  return std::nullopt;
}

std::optional<std::string> extract_json_object(std::string_view text) {
  if (auto piece = fenced(text, kJsonFence)) {
    std::string_view t = trim_white_space(*piece);
    // The fence's whole trimmed content is returned, without checking where the object ends.
    if (t.starts_with('{')) return std::string(t);
  }
  if (auto piece = fenced(text, "```\n")) {
    std::string_view t = trim_white_space(*piece);
    if (t.starts_with('{')) return std::string(t);
  }
  if (auto piece = fenced(text, kFence)) {
    std::string_view t = trim_white_space(*piece);
    // Skips whatever precedes the brace, such as a language tag. An array in a json fence also
    // arrives here, and [{"a":1},{"b":2}] yields {"a":1}.
    size_t brace = t.find('{');
    if (brace != std::string_view::npos)
      if (auto found = extract_balanced(t.substr(brace), '{', '}')) return found;
  }
  return extract_balanced(text, '{', '}');
}

std::optional<std::string> extract_json_array(std::string_view text) {
  if (auto piece = fenced(text, kJsonFence)) {
    std::string_view t = trim_white_space(*piece);
    if (t.starts_with('[') || t.starts_with('{')) return std::string(t);
  }
  if (auto piece = fenced(text, kFence)) {
    std::string_view t = trim_white_space(*piece);
    // This fence also matches a json one, but its content then begins with the tag and fails the
    // test.
    if (t.starts_with('[')) return std::string(t);
  }
  return extract_balanced(text, '[', ']');
}

}  // namespace vek::ir
