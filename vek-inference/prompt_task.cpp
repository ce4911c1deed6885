// Keyword tables, fenced-block scanning and the complexity rules of prompt classification.
#include "vek-inference/prompt_task.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "vek-ast/ast.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/generation.hpp"
#include "vek-inference/detail/remote_helpers.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::inference {

using records::ModelCapability;
using records::TaskComplexity;
using records::TaskKind;

namespace {

constexpr std::string_view kFence = "```";

// Tested on the prompt itself, case-sensitive; each but the fence only where it starts a word.
constexpr std::array<std::string_view, 15> kCodePatterns{
    kFence, "fn ", "def ", "class ", "import ", "require(", "async fn", "pub fn", "function ",
    "const ", "let ", "var ", "#include", "package ", "impl "};
// Tested on the lower-cased prompt.
constexpr std::array<std::string_view, 8> kRepairKeywords{"fix",    "repair",  "debug", "refactor",
                                                          "broken", "failing", "error", "bug"};
constexpr std::array<std::string_view, 14> kAnalysisKeywords{
    "analyze",  "compare",       "explain why",  "step by step", "think through", "evaluate", "trade-off",
    "tradeoff", "pros and cons", "architecture", "design",       "strategy",      "optimize", "comprehensive"};
constexpr std::array<std::string_view, 10> kPlainQuestions{"what is",  "who is",    "when did",      "where is",
                                                           "how many", "yes or no", "true or false", "name the",
                                                           "list the", "define "};

// The languages a fenced block is tried as, in order.
constexpr std::array<ast::SourceLanguage, 5> kBlockLanguages{ast::SourceLanguage::Rust, ast::SourceLanguage::Python,
                                                             ast::SourceLanguage::TypeScript,
                                                             ast::SourceLanguage::JavaScript, ast::SourceLanguage::Go};

constexpr uint64_t kComplexAbove = 500;
constexpr uint64_t kMediumAbove = 29;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& table) {
  for (std::string_view entry : table)
    if (text.find(entry) != std::string_view::npos) return true;
  return false;
}

// Whether the character before `at` ends a word (a letter, a digit or '_'), so a pattern found
// at `at` would sit inside one ("bullet points" holds "let ").
bool inside_word(std::string_view text, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  const char32_t c = utf8::decode(text, i);
  return c == '_' || tokenizer::unicode::is_alphanumeric(c);
}

bool holds_code_pattern(std::string_view prompt) {
  if (prompt.find(kFence) != std::string_view::npos) return true;
  for (std::string_view pattern : kCodePatterns) {
    if (pattern == kFence) continue;
    for (size_t at = prompt.find(pattern); at != std::string_view::npos; at = prompt.find(pattern, at + 1))
      if (!inside_word(prompt, at)) return true;
  }
  return false;
}

// How much a text looks like each of the five languages: marks at line starts that each one's
// declarations begin with.
struct Mark {
  std::string_view text;
  ast::SourceLanguage language;
};
constexpr std::array<Mark, 19> kLineMarks{{
    {"fn ", ast::SourceLanguage::Rust},           {"pub ", ast::SourceLanguage::Rust},
    {"impl", ast::SourceLanguage::Rust},          {"use ", ast::SourceLanguage::Rust},
    {"struct ", ast::SourceLanguage::Rust},       {"def ", ast::SourceLanguage::Python},
    {"class ", ast::SourceLanguage::Python},      {"from ", ast::SourceLanguage::Python},
    {"import ", ast::SourceLanguage::Python},     {"@", ast::SourceLanguage::Python},
    {"interface ", ast::SourceLanguage::TypeScript}, {"type ", ast::SourceLanguage::TypeScript},
    {"export ", ast::SourceLanguage::TypeScript}, {"function ", ast::SourceLanguage::JavaScript},
    {"const ", ast::SourceLanguage::JavaScript},  {"var ", ast::SourceLanguage::JavaScript},
    {"func ", ast::SourceLanguage::Go},           {"package ", ast::SourceLanguage::Go},
    {"import (", ast::SourceLanguage::Go},
}};

std::optional<ast::SourceLanguage> language_of_tag(std::string_view info) {
  const std::string tag = ascii::lower(trim_white_space(info));
  if (tag == "rust" || tag == "rs") return ast::SourceLanguage::Rust;
  if (tag == "python" || tag == "py" || tag == "python3") return ast::SourceLanguage::Python;
  if (tag == "typescript" || tag == "ts" || tag == "tsx") return ast::SourceLanguage::TypeScript;
  if (tag == "javascript" || tag == "js" || tag == "jsx" || tag == "mjs") return ast::SourceLanguage::JavaScript;
  if (tag == "go" || tag == "golang") return ast::SourceLanguage::Go;
  return std::nullopt;
}

ast::SourceLanguage likeliest_language(std::string_view body) {
  std::array<size_t, 5> votes{};
  size_t line = 0;
  while (line < body.size()) {
    size_t end = body.find('\n', line);
    if (end == std::string_view::npos) end = body.size();
    std::string_view text = trim_start_white_space(body.substr(line, end - line));
    for (const Mark& m : kLineMarks)
      if (text.starts_with(m.text)) ++votes[static_cast<size_t>(m.language)];
    line = end + 1;
  }
  size_t best = 0;
  for (size_t i = 1; i < votes.size(); ++i)
    if (votes[i] > votes[best]) best = i;
  return static_cast<ast::SourceLanguage>(best);
}

// The five languages in the order to try them on one block. Whether some language yields
// symbols does not depend on the order, only how soon the answer is known: a grammar that
// recovers from a text of another language costs ten times a clean parse, so the block's tag,
// else its look, goes first.
std::array<ast::SourceLanguage, 5> parse_order(const FencedBlock& block, std::string_view body) {
  const ast::SourceLanguage first = language_of_tag(block.info).value_or(likeliest_language(body));
  std::array<ast::SourceLanguage, 5> order{first};
  size_t n = 1;
  for (ast::SourceLanguage lang : kBlockLanguages)
    if (lang != first) order[n++] = lang;
  return order;
}

// The words that each of the five languages' reported declarations holds one of: every symbol
// comes from a top-level function, type, constant or variable declaration, which its keyword
// introduces. The grammars read a keyword only as a whole word.
constexpr std::array<std::string_view, 9> kRustWords{"fn", "struct", "enum", "trait", "impl", "mod", "type", "const", "static"};
constexpr std::array<std::string_view, 2> kPythonWords{"def", "class"};
constexpr std::array<std::string_view, 7> kTypeScriptWords{"class", "function", "const", "let", "enum", "interface", "type"};
constexpr std::array<std::string_view, 4> kJavaScriptWords{"class", "function", "const", "let"};
constexpr std::array<std::string_view, 4> kGoWords{"func", "type", "const", "var"};

// Whether `word` stands in `text` where a token of it can end: before no letter, digit or '_'.
// What precedes is not looked at (a number token may end just before a keyword).
bool holds_word(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if (end == text.size()) return true;
    const unsigned char next = static_cast<unsigned char>(text[end]);
    const bool word_byte = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') || next == '_';
    if (!word_byte) return true;
  }
  return false;
}

bool holds_any_word(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return holds_word(text, w); });
}

// A Python constant is an assignment (`=` or an annotation's `:`) to an upper-case name; any
// byte past ASCII may be part of one.
bool may_assign_python_constant(std::string_view text) {
  if (text.find_first_of("=:") == std::string_view::npos) return false;
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80;
  });
}

// Whether the parse of `text` as `lang` can yield a symbol at all. A grammar recovering from a
// text of no language costs many times a clean parse, and without any declaration's keyword the
// parse could yield no symbol, so it is skipped.
bool may_declare(std::string_view text, ast::SourceLanguage lang) {
  switch (lang) {
    case ast::SourceLanguage::Rust: return holds_any_word(text, kRustWords);
    case ast::SourceLanguage::Python: return holds_any_word(text, kPythonWords) || may_assign_python_constant(text);
    case ast::SourceLanguage::TypeScript: return holds_any_word(text, kTypeScriptWords);
    case ast::SourceLanguage::JavaScript: return holds_any_word(text, kJavaScriptWords);
    case ast::SourceLanguage::Go: return holds_any_word(text, kGoWords);
    default: return true;
  }
}

// Whether some block parses, in one of the five languages, with at least one symbol.
bool blocks_hold_code(const std::vector<FencedBlock>& blocks) {
  for (const FencedBlock& block : blocks) {
    std::string_view body = trim_white_space(block.body);
    if (body.empty()) continue;
    for (ast::SourceLanguage lang : parse_order(block, body)) {
      if (!may_declare(body, lang)) continue;
      auto parsed = ast::parse_source(body, lang);
      if (parsed && !parsed->symbols.empty()) return true;
    }
  }
  return false;
}

}  // namespace

uint64_t word_token_estimate(std::string_view text) {
  return static_cast<uint64_t>(static_cast<double>(count_words(text)) * 1.3);
}

std::vector<FencedBlock> fenced_blocks(std::string_view prompt) {
  std::vector<FencedBlock> blocks;
  size_t pos = 0;
  for (;;) {
    const size_t open = prompt.find(kFence, pos);
    if (open == std::string_view::npos) break;
    const size_t after = open + kFence.size();
    const size_t line_end = prompt.find('\n', after);
    const size_t start = line_end == std::string_view::npos ? after : line_end + 1;
    const size_t close = prompt.find(kFence, start);
    if (close == std::string_view::npos) break;
    const std::string_view info = line_end == std::string_view::npos ? std::string_view() : prompt.substr(after, line_end - after);
    blocks.push_back({info, prompt.substr(start, close - start)});
    pos = close + kFence.size();
  }
  return blocks;
}

TaskComplexity classify_task(std::string_view prompt) {
  const std::string lower = unicode_lower_by_character(prompt);
  // A repair keyword makes the prompt code whatever it holds, so its blocks need no parse.
  if (contains_any(lower, kRepairKeywords)) return TaskComplexity::code;
  const uint64_t estimate = word_token_estimate(prompt);
  const auto blocks = fenced_blocks(prompt);
  // With fenced blocks the parser decides alone; without, the plain patterns do.
  const bool holds_code = blocks.empty() ? holds_code_pattern(prompt) : blocks_hold_code(blocks);

  if (holds_code) return TaskComplexity::code;
  if (estimate > kComplexAbove || contains_any(lower, kAnalysisKeywords)) return TaskComplexity::complex;
  if (estimate > kMediumAbove && !contains_any(lower, kPlainQuestions)) return TaskComplexity::medium;
  return TaskComplexity::simple;
}

TaskKind task_kind_of(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::simple:
    case TaskComplexity::medium: return TaskKind::generate;
    case TaskComplexity::code: return TaskKind::code;
    case TaskComplexity::complex: return TaskKind::reasoning;
  }
  return TaskKind::generate;
}

std::vector<ModelCapability> required_capabilities(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::simple:
    case TaskComplexity::medium: return {ModelCapability::generate};
    case TaskComplexity::code: return {ModelCapability::code};
    case TaskComplexity::complex: return {ModelCapability::reasoning};
  }
  return {ModelCapability::generate};
}

std::string_view display_name(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::simple: return "Simple";
    case TaskComplexity::medium: return "Medium";
    case TaskComplexity::code: return "Code";
    case TaskComplexity::complex: return "Complex";
  }
  return "Simple";
}

}  // namespace vek::inference
