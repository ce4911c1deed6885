// Shared extractor helpers: node access, spans, texts, signatures, doc comments, text rules.
#include "vek-ast/languages/detail/mod.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"

namespace vek::ast {

// Turns tree-sitter's null node into nullopt, so callers test for presence in one way. The name
// goes in with its length and needs no terminating zero.
std::optional<TSNode> field(TSNode n, std::string_view name) {
  TSNode c = ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

// The callback's result steers the loop: true goes on to the next child, false stops at the first
// match.
std::optional<TSNode> first_child_of_kind(TSNode n, std::string_view k) {
  std::optional<TSNode> found;
  for_each_child(n, [&](TSNode c) {
    if (kind(c) != k) return true;
    found = c;
    return false;
  });
  return found;
}

std::vector<TSNode> children_of(TSNode n) {
  std::vector<TSNode> out;
  out.reserve(ts_node_child_count(n));
  for_each_child(n, [&](TSNode c) { out.push_back(c); });
  return out;
}

// tree-sitter counts rows and columns from zero, measures columns in bytes and gives an end that
// lies one past the last byte.
Span node_span(TSNode n) {
  TSPoint s = ts_node_start_point(n);
  TSPoint e = ts_node_end_point(n);
  return Span{ts_node_start_byte(n), ts_node_end_byte(n), s.row, s.column, e.row, e.column};
}

namespace {

bool ascii_only(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// The result is a view into src, so it must not outlive that buffer. A reversed or empty range, a
// start past the end and bytes that are not valid UTF-8 all give an empty view; an end past the
// source is clamped. A range that cuts a multi-byte character in two counts as invalid as well.
std::string_view text_between(std::string_view src, uint32_t start, uint32_t end) {
  if (start >= end || start >= src.size()) return {};
  std::string_view s = src.substr(start, std::min<size_t>(end, src.size()) - start);
  // ASCII is valid UTF-8 by definition, so the full check runs just for text with a byte of 0x80
  // or above.
  if (ascii_only(s) || utf8::is_valid(s)) return s;
  return {};
}

std::string_view text_of(TSNode n, std::string_view src) {
  return text_between(src, ts_node_start_byte(n), ts_node_end_byte(n));
}

// Whatever stands before the field child belongs to the signature, which is why a Python signature
// keeps its colon.
std::string signature_before_field(TSNode n, std::string_view field_name, std::string_view src) {
  if (auto child = field(n, field_name)) return std::string(trim(prefix_text(n, *child, src)));
  return node_text(n, src);
}

// Walks back over the siblings before n and collects an unbroken run of doc comments. Only nodes
// are looked at, not line numbers, so a blank line does not end the run. Callers without any doc
// comment get nullopt, not an empty string.
std::optional<std::string> doc_comment_of(TSNode n, std::string_view src, KindOf kind_of) {
  std::vector<std::string_view> found;  // nearest first
  for (TSNode s = ts_node_prev_sibling(n); !ts_node_is_null(s); s = ts_node_prev_sibling(s)) {
    std::string_view k = kind_of(s);
    if (k == "decorator" || k == "attribute_item") continue;
    if (k != "comment" && k != "line_comment" && k != "block_comment") break;
    std::string_view t = text_of(s, src);
    // Too short to hold a marker. Text that is not valid UTF-8 arrives here as empty and ends the
    // run too.
    if (t.size() < 3) break;
    std::string_view head = t.substr(0, 3);
    if (head != "///" && head != "/**" && head != "## ") break;
    found.push_back(t);
  }
  if (found.empty()) return std::nullopt;
  std::string out;
  // The run was gathered from the nearest comment upwards, so it is read backwards to restore
  // source order.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (it != found.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::string_view first_line(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  // A carriage return goes only when a newline follows it: "abc\r\ndef" gives "abc", but "abc\r"
  // stays whole. The nl > 0 test keeps the index valid when the text starts with a newline.
  if (nl > 0 && s[nl - 1] == '\r') --nl;
  return s.substr(0, nl);
}

std::string_view strip_trailing_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

std::string_view strip_leading_repeats(std::string_view s, std::string_view prefix) {
  // Every string starts with the empty string, so without this exit the loop would never end.
  if (prefix.empty()) return s;
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_trailing_repeats(std::string_view s, std::string_view suffix) {
  // Same guard as for prefixes: an empty suffix would match forever.
  if (suffix.empty()) return s;
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Accepts underscores and Unicode upper-case letters; a digit fails, so "ABC2" is no constant. The
// empty name passes, and callers that cannot use it must test for it first.
bool is_constant_name(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    char32_t c = utf8::decode(name, i);
    if (c != '_' && !u_isUUppercase(static_cast<UChar32>(c))) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) { return unicode_lower(s); }

// span_node sets nothing but the span, so the name and signature may come from other nodes.
// Children start out empty and are filled in by the caller.
CodeSymbol make_symbol(TSNode span_node, std::string name, std::string signature, SymbolKind kind,
                       std::optional<std::string> doc, Parent parent) {
  CodeSymbol s;
  s.name = std::move(name);
  s.signature = std::move(signature);
  s.doc = std::move(doc);
  s.parent = owned(parent);
  s.span = node_span(span_node);
  s.kind = kind;
  return s;
}

CodeImport make_import(TSNode span_node, std::string path, std::optional<std::string> alias) {
  CodeImport i;
  i.path = std::move(path);
  i.alias = std::move(alias);
  i.span = node_span(span_node);
  return i;
}

// A node without a name field gives nullopt. The kind follows from the parent alone: Method with
// one, Function without.
std::optional<CodeSymbol> function_symbol(TSNode n, std::string_view src, Parent parent) {
  auto name = field(n, "name");
  if (!name) return std::nullopt;
  return make_symbol(n, node_text(*name, src), signature_before_field(n, "body", src),
                     parent ? SymbolKind::Method : SymbolKind::Function, doc_comment_of(n, src),
                     parent);
}

}  // namespace vek::ast
