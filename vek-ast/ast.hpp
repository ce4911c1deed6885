// Source code structure: parses source text in one of 24 languages with its tree-sitter grammar
// and lists the text's top-level symbols and imports as plain owned records.
//
// The service is synchronous and keeps no state of one text for the next: any thread may call
// `parse_source` at any time; each call parses with its thread's own parser for the language
// (kept for the thread's life) and frees its tree. It never reports an error:
// text that does not parse cleanly still yields what its well-formed constructs give, and text
// that is not valid UTF-8 reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::ast {

// The value indexes the grammar table and the extractor table.
enum class SourceLanguage : uint8_t {
  Rust = 0,
  Python = 1,
  TypeScript = 2,  // parsed with the TSX grammar
  JavaScript = 3,
  Go = 4,
  CSharp = 5,
  Java = 6,
  C = 7,
  Cpp = 8,
  Ruby = 9,
  Php = 10,
  Swift = 11,
  Kotlin = 12,
  Scala = 13,
  Dart = 14,
  Zig = 15,
  Lua = 16,
  Elixir = 17,
  Haskell = 18,
  R = 19,
  Bash = 20,
  Html = 21,
  Css = 22,
  Json = 23,
};
inline constexpr size_t kLanguageCount = 24;

// What a symbol declares. Value 7 is unused: no extractor produces it.
enum class SymbolKind : uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Class = 3,
  Enum = 4,
  Trait = 5,
  Interface = 6,
  Constant = 8,  // constants, statics, fields, properties, module-level variables
  Module = 9,
  TypeAlias = 10,
  Impl = 11,
};

// A node's extent exactly as tree-sitter reports it: rows and byte columns from 0, end exclusive.
struct Span {
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint32_t start_row = 0;
  uint32_t start_col = 0;
  uint32_t end_row = 0;
  uint32_t end_col = 0;
  bool operator==(const Span&) const = default;
};

// One declaration. Owns all its texts and its members; `parent` repeats the container's name.
struct CodeSymbol {
  std::string name;
  std::string signature;
  std::vector<CodeSymbol> children;
  std::optional<std::string> doc;
  std::optional<std::string> parent;
  Span span;
  SymbolKind kind = SymbolKind::Function;
  bool operator==(const CodeSymbol&) const = default;
};

// One import, use, include, require or source statement.
struct CodeImport {
  std::string path;
  std::optional<std::string> alias;
  Span span;
  bool operator==(const CodeImport&) const = default;
};

struct ParsedSource {
  std::vector<CodeSymbol> symbols;  // top level, in source order; members sit in `children`
  std::vector<CodeImport> imports;  // in source order
  SourceLanguage language = SourceLanguage::Rust;
};

// Parses `source` (UTF-8) as `language` and extracts its symbols and imports. Absent only when
// the text could not be parsed at all (the grammar was refused, no tree was produced, or the
// text is longer than tree-sitter's 32-bit offsets can address). A value outside the 24
// languages is read as Rust; the result's `language` is always the argument.
std::optional<ParsedSource> parse_source(std::string_view source, SourceLanguage language);

}  // namespace vek::ast
