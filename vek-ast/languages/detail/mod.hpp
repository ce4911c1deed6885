// Helpers every language extractor shares: node access, spans, texts, signatures, doc comments
// and the small text rules several languages use. All are pure functions of a node and the
// source text the tree was built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "vek-ast/ast.hpp"

namespace vek::ast {

// The symbol and import lists one extraction fills.
struct Extracted {
  std::vector<CodeSymbol> symbols;
  std::vector<CodeImport> imports;
};

// The enclosing container's name, absent at the top level.
using Parent = std::optional<std::string_view>;

// How many levels of nested containers, elements or expressions a recursive walker follows.
// Deeper structure is passed over, so deeply nested text can never exhaust the stack.
inline constexpr int kMaxNesting = 128;

// ---- node access ----

inline std::string_view kind(TSNode n) { return ts_node_type(n); }
inline bool is_kind(TSNode n, std::string_view k) { return kind(n) == k; }

// The first child in the named field.
std::optional<TSNode> field(TSNode n, std::string_view name);

// The first child (anonymous ones included) whose kind is exactly `k`.
std::optional<TSNode> first_child_of_kind(TSNode n, std::string_view k);

// Calls `f(child)` for every child in source order, anonymous ones included. When `f` returns
// bool, returning false stops the iteration.
template <class F>
void for_each_child(TSNode n, F&& f) {
  if (ts_node_child_count(n) == 0) return;
  TSTreeCursor c = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&c);
      if constexpr (std::is_same_v<std::invoke_result_t<F&, TSNode>, bool>) {
        if (!f(child)) break;
      } else {
        f(child);
      }
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
}

// All children in source order, anonymous ones included.
std::vector<TSNode> children_of(TSNode n);

// ---- spans and texts ----

Span node_span(TSNode n);

// The source bytes of [start, end) when they are valid UTF-8, else the empty text.
std::string_view text_between(std::string_view src, uint32_t start, uint32_t end);
// The node's text, or the empty text when its bytes are not valid UTF-8.
std::string_view text_of(TSNode n, std::string_view src);
inline std::string node_text(TSNode n, std::string_view src) { return std::string(text_of(n, src)); }
// The text from the node's start up to `child`'s start.
inline std::string_view prefix_text(TSNode n, TSNode child, std::string_view src) {
  return text_between(src, ts_node_start_byte(n), ts_node_start_byte(child));
}

// With a child in `field_name`: the text from the node's start to that child, trimmed.
// Without: the node's whole text, untrimmed.
std::string signature_before_field(TSNode n, std::string_view field_name, std::string_view src);

// The run of "///", "/**" or "## " comments directly above the node (attributes and
// decorators stepped over), in source order joined by "\n"; absent when there is none.
// `kind_of` lets a language whose grammar names its comments differently map them.
using KindOf = std::string_view (*)(TSNode);
std::optional<std::string> doc_comment_of(TSNode n, std::string_view src, KindOf kind_of = kind);

// ---- text rules ----

// Unicode White_Space removed at both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view s);
// The text before its first line feed, without one carriage return right before it.
std::string_view first_line(std::string_view s);
// Every trailing ';' removed (white space stops the walk).
std::string_view strip_trailing_semicolons(std::string_view s);
// Every leading repetition of `prefix` removed.
std::string_view strip_leading_repeats(std::string_view s, std::string_view prefix);
// Every trailing repetition of `suffix` removed.
std::string_view strip_trailing_repeats(std::string_view s, std::string_view suffix);
// Every leading and every trailing `c` removed.
std::string_view strip_char(std::string_view s, char c);
// Every character is Unicode Uppercase or '_' (the empty text passes).
bool is_constant_name(std::string_view name);
// Full Unicode lower-casing.
std::string to_lower(std::string_view s);

// ---- record builders ----

inline std::optional<std::string> owned(Parent p) {
  if (!p) return std::nullopt;
  return std::string(*p);
}

CodeSymbol make_symbol(TSNode span_node, std::string name, std::string signature, SymbolKind kind,
                       std::optional<std::string> doc, Parent parent);
CodeImport make_import(TSNode span_node, std::string path,
                       std::optional<std::string> alias = std::nullopt);

// A function (or, with a parent, a method) named by the "name" field, signed before "body".
std::optional<CodeSymbol> function_symbol(TSNode n, std::string_view src, Parent parent);

}  // namespace vek::ast
