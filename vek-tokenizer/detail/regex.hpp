// Split and replace patterns of tokenizer.json: an Oniguruma expression (the syntax the files
// are written in), a literal string, or one character. A compiled pattern is read-only and may
// be searched from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

using Span = std::pair<size_t, size_t>;  // byte range [first, second)

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  // Every match from left to right, as Oniguruma's find-all gives them: an empty match right
  // after the previous match is skipped. Appends to `out`.
  Result<void> find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  struct Compiled;
  std::shared_ptr<Compiled> re_;
};

class Pattern {
 public:
  // {"String": s} or {"Regex": r}.
  static Result<Pattern> from_json(const json::Value& v);
  static Pattern literal(std::string s);
  static Result<Pattern> regex(std::string_view pattern);

  Result<void> find_all(std::string_view text, std::vector<Span>& out) const;
  // Replaces every match in `text` by `content`; `scratch` holds the matches between calls.
  Result<void> replace_all(std::string& text, std::string_view content, std::vector<Span>& scratch) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

// The text cut into consecutive (range, is_match) parts covering all of it: one unmatched part
// for an empty text.
struct Part {
  Span span;
  bool is_match;
};
std::vector<Part> match_parts(std::string_view text, const std::vector<Span>& matches);

}  // namespace vek::tokenizer
