// The text analysis of the memory engine: the form of a node's body (prose, code with a guess of
// its language, or structured data), the term and keyword sets that retrieval matches queries
// with, a light stemmer, fixed groups of related terms, and the word and path tests of fact
// scoring. Every function is pure and safe on any thread; text must be valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/text.hpp"  // unicode_lower, unicode_upper, is_white_space, trim_white_space

namespace vek::memgine {

enum class CodeLanguage : uint8_t { rust, python, javascript, typescript, go, java, cpp, shell, sql, other };
enum class ContentForm : uint8_t { natural_language, code, structured_data };

struct ContentType {
  ContentForm form = ContentForm::natural_language;
  CodeLanguage language = CodeLanguage::other;  // meaningful for code only

  static constexpr ContentType natural_language() { return {}; }
  static constexpr ContentType structured_data() { return {ContentForm::structured_data, CodeLanguage::other}; }
  static constexpr ContentType code(CodeLanguage l) { return {ContentForm::code, l}; }
  // "natural_language", "code" or "structured_data" (the language is not named).
  std::string_view form_name() const;
  bool operator==(const ContentType&) const = default;
};

// A set of distinct strings, kept sorted so that it reads and iterates the same on every run.
using TermSet = std::vector<std::string>;
bool contains(const TermSet& set, std::string_view item);

ContentType detect_content_type(std::string_view text);

// The distinct pieces between white space and , - . / : _ , lower-cased.
TermSet query_terms(std::string_view text);
// The keywords of a node text: its query terms for prose and data; for code the words of its
// code tokens (split at camel case), without one-byte words and the language's stop words.
TermSet keyword_set(std::string_view text, ContentType type);
// The pieces between code separators, in text order.
std::vector<std::string> code_tokens(std::string_view text);
std::string stem_term(std::string_view word);
// Every word of each related-term group that holds the term or a word with the term's stem.
TermSet related_terms(std::string_view term);

// The distinct runs between white space and ASCII punctuation; not lower-cased.
TermSet word_set(std::string_view text);
// The path-like words of a query, as written and in order.
std::vector<std::string> extract_path_words(std::string_view query);
bool is_path_like(std::string_view word);
// 0, 0.6, 0.8 or 1.0: how well the best pair of a query path word and a pattern matches.
float path_pattern_score(const std::vector<std::string>& query_words, const std::vector<std::string>& patterns);

}  // namespace vek::memgine
