// Test support: a compact text form of extraction results, so a test can state the whole
// expected outcome of a fixture at once.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vek-ast/ast.hpp"

namespace vek::ast::testing {

inline std::string_view kind_name(SymbolKind k) {
  switch (k) {
    case SymbolKind::Function: return "Function";
    case SymbolKind::Method: return "Method";
    case SymbolKind::Struct: return "Struct";
    case SymbolKind::Class: return "Class";
    case SymbolKind::Enum: return "Enum";
    case SymbolKind::Trait: return "Trait";
    case SymbolKind::Interface: return "Interface";
    case SymbolKind::Constant: return "Constant";
    case SymbolKind::Module: return "Module";
    case SymbolKind::TypeAlias: return "TypeAlias";
    case SymbolKind::Impl: return "Impl";
  }
  return "?";
}

// The text in double quotes, with line feeds, carriage returns, tabs, quotes and backslashes
// escaped.
inline std::string esc(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "\"";
}

// One line per symbol: Kind "name" sig="..." [doc="..."] [parent="..."], members indented.
inline void dump_symbol(const CodeSymbol& s, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += std::string(kind_name(s.kind)) + " " + esc(s.name) + " sig=" + esc(s.signature);
  if (s.doc) out += " doc=" + esc(*s.doc);
  if (s.parent) out += " parent=" + esc(*s.parent);
  out += "\n";
  for (const auto& c : s.children) dump_symbol(c, depth + 1, out);
}

// Symbols, then one line per import: import "path" [alias="..."].
inline std::string dump(const ParsedSource& p) {
  std::string out;
  for (const auto& s : p.symbols) dump_symbol(s, 0, out);
  for (const auto& i : p.imports) {
    out += "import " + esc(i.path);
    if (i.alias) out += " alias=" + esc(*i.alias);
    out += "\n";
  }
  return out;
}

// "row:col-row:col bytes start-end".
inline std::string span_text(const Span& s) {
  return std::to_string(s.start_row) + ":" + std::to_string(s.start_col) + "-" +
         std::to_string(s.end_row) + ":" + std::to_string(s.end_col) + " bytes " +
         std::to_string(s.start_byte) + "-" + std::to_string(s.end_byte);
}

// Parses and dumps; a text that does not parse at all fails the test.
inline std::string extract(SourceLanguage lang, std::string_view source) {
  auto parsed = parse_source(source, lang);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return "<absent>";
  EXPECT_EQ(parsed->language, lang);
  return dump(*parsed);
}

}  // namespace vek::ast::testing
