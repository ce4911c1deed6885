// Zig: top-level functions, tests, const and var declarations, and @import bindings.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Takes the first non-empty identifier directly under the node, which for functions and variables
// is the declared name. Identifiers nested deeper are not considered.
std::optional<std::string> zig_identifier_name(TSNode n, std::string_view src) {
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    if (!is_kind(c, "identifier")) return true;
    std::string_view t = text_of(c, src);
    if (t.empty()) return true;
    found = std::string(t);
    return false;
  });
  return found;
}

bool has_child_of_kind(TSNode n, std::string_view k) {
  return first_child_of_kind(n, k).has_value();
}

// `test "adds" {}` is named `adds`. A test without a string, or whose string has no content node,
// falls back to the name `test`.
std::string test_name(TSNode n, std::string_view src) {
  std::optional<std::string> name;
  for_each_child(n, [&](TSNode c) {
    if (is_kind(c, "string")) {
      if (auto content = first_child_of_kind(c, "string_content")) name = node_text(*content, src);
    }
    return !name;
  });
  return name ? *name : std::string("test");
}

// Returns the path between the quotes, or the whole text when the opening or closing part is not
// found.
std::string import_path(std::string_view text) {
  size_t open = text.find("@import(\"");
  if (open == std::string_view::npos) return std::string(text);
  // Nine is the length of `@import("`. In `const std = @import("std");` open is 12, start 21 and
  // close 24, which leaves the three characters `std`.
  size_t start = open + 9;
  size_t close = text.find('"', start);
  if (close == std::string_view::npos) return std::string(text);
  return std::string(text.substr(start, close - start));
}

}  // namespace

// Covers the direct children of the root only, so members of a struct are not listed and no symbol
// has a parent.
Extracted extract_zig(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "test_declaration") {
      // Tests are reported as functions, with their first line as signature.
      out.symbols.push_back(make_symbol(n, test_name(n, src),
                                        std::string(first_line(text_of(n, src))),
                                        SymbolKind::Function, doc_comment_of(n, src),
                                        std::nullopt));
    } else if (k == "function_declaration") {
      auto name = zig_identifier_name(n, src);
      if (!name) return;
      auto block = first_child_of_kind(n, "block");
      // A declaration without a block, such as an `extern` prototype, keeps its full text.
      std::string signature = block ? std::string(trim(prefix_text(n, *block, src)))
                                    : node_text(n, src);
      out.symbols.push_back(make_symbol(n, std::move(*name), std::move(signature),
                                        SymbolKind::Function, doc_comment_of(n, src),
                                        std::nullopt));
    } else if (k == "variable_declaration") {
      auto name = zig_identifier_name(n, src);
      if (!name) return;
      std::string_view text = text_of(n, src);
      // Both conditions are needed: other builtins, as in `const n = @sizeOf(T);`, fail the text
      // check and remain constants. The bound name is stored with the import, and no symbol is
      // added.
      if (has_child_of_kind(n, "builtin_function") &&
          text.find("@import") != std::string_view::npos) {
        out.imports.push_back(make_import(n, import_path(text), std::move(*name)));
        return;
      }
      // The default for `const` and `var` alike; only a struct or enum directly under the
      // declaration changes it.
      SymbolKind sk = SymbolKind::Constant;
      if (has_child_of_kind(n, "struct_declaration")) sk = SymbolKind::Struct;
      else if (has_child_of_kind(n, "enum_declaration")) sk = SymbolKind::Enum;
      out.symbols.push_back(make_symbol(n, std::move(*name), std::string(first_line(text)), sk,
                                        doc_comment_of(n, src), std::nullopt));
    }
  });
  return out;
}

}  // namespace vek::ast
