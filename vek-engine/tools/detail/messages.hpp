// Every text the built-in tools produce, built from its template here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::engine::tools::msg {

// Builds the tools' message texts by filling fmt templates, with no state and no decisions beyond
// one plural ending. Many texts have a slot for a reason, which takes either the operating
// system's description or one of the fixed reasons defined here. Calculator errors nest in the
// same way: a detail goes into a function error, and the finished error goes into the evaluation
// prefix. The tests compare many of these texts exactly, so a change in wording or punctuation has
// to be made there too.
inline std::string missing(std::string_view param) { return fmt::format("missing '{}' parameter", param); }
inline std::string no_working_dir(std::string_view err) {
  return fmt::format("failed to resolve working directory: {}", err);
}
inline std::string read_file_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to read file '{}': {}", path, err);
}
inline std::string read_dir_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to read dir '{}': {}", path, err);
}
inline std::string read_dir_entry_failed(std::string_view err) { return fmt::format("failed to read dir entry: {}", err); }
// The walk passes a full path here, while list_dir passes just the entry's name.
inline std::string metadata_failed(std::string_view what, std::string_view err) {
  return fmt::format("failed to read metadata for '{}': {}", what, err);
}
inline std::string invalid_glob(std::string_view err) { return fmt::format("invalid glob pattern: {}", err); }
inline std::string invalid_regex(std::string_view err) { return fmt::format("invalid regex pattern: {}", err); }
inline std::string create_parent_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to create parent dir '{}': {}", path, err);
}
inline std::string write_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to write file '{}': {}", path, err);
}
inline std::string open_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to open file '{}': {}", path, err);
}
inline std::string append_failed(std::string_view path, std::string_view err) {
  return fmt::format("failed to append file '{}': {}", path, err);
}
inline std::string old_text_not_found(std::string_view path) { return fmt::format("old_text not found in '{}'", path); }
// The count can exceed the visible matches: an empty old_text in "abc" is found 4 times, once
// before each letter and once at the end.
inline std::string old_text_not_unique(size_t count, std::string_view path) {
  return fmt::format("old_text found {} times in '{}' and must match uniquely", count, path);
}
// The wording has no singular form; the tests expect "replaced 1 lines with 1 lines".
inline std::string diff_summary(size_t old_lines, size_t new_lines) {
  return fmt::format("replaced {} lines with {} lines", old_lines, new_lines);
}
inline std::string evaluate_failed(std::string_view err) { return fmt::format("failed to evaluate expression: {}", err); }

// Reasons of our own that fill the operating system's slot.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// Takes the place of a system error text, as in "failed to read file '/tmp/p': not a regular
// file".
inline constexpr std::string_view kNotRegular = "not a regular file";
inline std::string too_large(size_t limit) { return fmt::format("file is larger than {} bytes", limit); }

// The calculator's messages.
inline std::string unexpected_token(size_t byte) { return fmt::format("Parse error: Unexpected token at byte {}.", byte); }
// The template stops at the shared stem "parenthes", so n = 1 ends in "is" and n = 2 in "es".
inline std::string missing_rparen(size_t n) {
  return fmt::format("Parse error: Missing {} right parenthes{}.", n, n == 1 ? "is" : "es");
}
inline constexpr std::string_view kMissingArgument = "Parse error: Missing argument at the end of expression.";
inline std::string mismatched_lparen(size_t token) {
  return fmt::format("RPN error: Mismatched left parenthesis at token {}.", token);
}
inline std::string mismatched_rparen(size_t token) {
  return fmt::format("RPN error: Mismatched right parenthesis at token {}.", token);
}
// Takes a token index, not a byte offset as unexpected_token does. It also ends without a full
// stop, unlike the two parenthesis messages above.
inline std::string unexpected_comma(size_t token) { return fmt::format("RPN error: Unexpected comma at token {}", token); }
inline std::string missing_operands(size_t token) { return fmt::format("RPN error: Missing operands at token {}", token); }
inline constexpr std::string_view kTooManyOperands = "RPN error: Too many operands left at the end of expression.";
inline std::string unknown_variable(std::string_view name) {
  return fmt::format("Evaluation error: unknown variable `{}`.", name);
}
// The second argument is a complete detail text, for example the result of expected_args(2),
// giving "function `atan2`: Expected 2 arguments".
inline std::string function_error(std::string_view name, std::string_view what) {
  return fmt::format("Evaluation error: function `{}`: {}", name, what);
}
inline std::string expected_args(size_t n) { return fmt::format("Expected {} arguments", n); }

}  // namespace vek::engine::tools::msg
