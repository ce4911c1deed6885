// Scala: classes, objects and traits with their members, functions, values and variables,
// type definitions, the package clause, top-level imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Declared ahead because the container function and walk_scala call each other.
void walk_scala(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
                int depth);

// The inner trim exposes a trailing semicolon and the outer one removes space left before it:
// `package a.b ;` becomes `a.b`.
std::string_view header_rest(std::string_view text, std::string_view keyword) {
  return trim(strip_trailing_semicolons(trim(strip_leading_repeats(text, keyword))));
}

// Walks the children of the body with this name as their parent, then attaches the result. Without
// a body the symbol simply has no children; without a name nothing is added.
void scala_container_symbol(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols,
                            Parent parent, int depth) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  std::string signature = signature_before_field(n, "body", src);
  Symbols members;
  if (auto body = field(n, "body")) {
    // Imports inside a body are collected here and thrown away, leaving only top-level ones in the
    // result.
    Imports dropped;
    for_each_child(*body, [&](TSNode c) {
      walk_scala(c, src, members, dropped, name, depth + 1);
    });
  }
  CodeSymbol s = make_symbol(n, std::move(name), std::move(signature), k, doc_comment_of(n, src),
                             parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// Gives the text of the first direct child of either kind. Order in the tree decides, not the
// order of a and b.
std::optional<std::string> first_of_kinds(TSNode n, std::string_view src, std::string_view a,
                                          std::string_view b) {
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    // Returning true moves on to the next child and false ends the scan, so a later match cannot
    // replace the first.
    if (!is_kind(c, a) && !is_kind(c, b)) return true;
    found = node_text(c, src);
    return false;
  });
  return found;
}

// Handles the node itself, not just its children. A kind without a branch gives nothing and is not
// searched, so an `enum` or an abstract `def` is left out.
void walk_scala(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
                int depth) {
  if (depth > kMaxNesting) return;
  std::string_view k = kind(n);
  if (k == "template_body") {
    // The body adds no symbol of its own; its children keep the parent passed in.
    for_each_child(n, [&](TSNode c) { walk_scala(c, src, symbols, imports, parent, depth + 1); });
  } else if (k == "val_definition" || k == "var_definition") {
    std::optional<std::string> name;
    // A pattern is taken whole: `val (p, q) = (1, 2)` gives one constant named `(p, q)`, not two.
    if (auto f = field(n, "pattern")) name = node_text(*f, src);
    else if (auto g = field(n, "name")) name = node_text(*g, src);
    else name = first_of_kinds(n, src, "identifier", "identifier");
    if (!name || name->empty()) return;
    // Only the first line is kept as signature, so a value starting on the next line leaves `val
    // long =`.
    symbols.push_back(make_symbol(n, std::move(*name),
                                  std::string(trim(first_line(text_of(n, src)))),
                                  SymbolKind::Constant, doc_comment_of(n, src), parent));
  } else if (k == "type_definition") {
    std::optional<std::string> name;
    if (auto f = field(n, "name")) name = node_text(*f, src);
    else name = first_of_kinds(n, src, "identifier", "type_identifier");
    if (!name) return;
    // Unlike values, a type definition keeps its full text, line breaks included.
    symbols.push_back(make_symbol(n, std::move(*name), std::string(trim(text_of(n, src))),
                                  SymbolKind::TypeAlias, doc_comment_of(n, src), parent));
  } else if (k == "class_definition" || k == "object_definition") {
    scala_container_symbol(n, src, SymbolKind::Class, symbols, parent, depth);
  } else if (k == "trait_definition") {
    scala_container_symbol(n, src, SymbolKind::Trait, symbols, parent, depth);
  } else if (k == "function_definition") {
    if (auto f = function_symbol(n, src, parent)) symbols.push_back(std::move(*f));
  } else if (k == "package_clause") {
    std::string_view name = header_rest(text_of(n, src), "package");
    if (name.empty()) return;
    // The package becomes a symbol beside the declarations that follow it, not their parent.
    symbols.push_back(make_symbol(n, std::string(name), std::string(trim(text_of(n, src))),
                                  SymbolKind::Module, std::nullopt, std::nullopt));
  } else if (k == "import_declaration") {
    imports.push_back(make_import(n, std::string(header_rest(text_of(n, src), "import"))));
  }
}

}  // namespace

Extracted extract_scala(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    walk_scala(n, src, out.symbols, out.imports, std::nullopt, 0);
  });
  return out;
}

}  // namespace vek::ast
