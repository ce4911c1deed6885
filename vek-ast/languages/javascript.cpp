// JavaScript: classes with their methods, functions, function-valued and upper-case bindings,
// exported classes and functions, import statements.
#include "vek-ast/languages/detail/javascript.hpp"

#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Drops an empty result, so the builders can return nullopt for a node without a name and the
// callers need no check of their own.
void push(std::vector<CodeSymbol>& out, std::optional<CodeSymbol> s) {
  if (s) out.push_back(std::move(*s));
}

// Adds one symbol for each declarator that qualifies, but takes text, position and doc comment
// from the whole declaration. const LIMIT = 10, MAX_ITEMS = 20; gives two symbols with the same
// signature. A declarator without a value is skipped.
void lexical_declaration(TSNode decl, std::string_view src, std::vector<CodeSymbol>& out) {
  for_each_child(decl, [&](TSNode d) {
    if (!is_kind(d, "variable_declarator")) return;
    auto name_node = field(d, "name");
    if (!name_node) return;
    auto value = field(d, "value");
    if (!value) return;
    std::string_view name = text_of(*name_node, src);
    SymbolKind k;
    // The value is tested before the name, so a function bound to an upper-case name is a
    // Function, not a Constant. Other values count only under a constant-style name: lower = 5 is
    // dropped.
    if (is_kind(*value, "function_expression") || is_kind(*value, "arrow_function")) {
      k = SymbolKind::Function;
    } else if (is_constant_name(name)) {
      k = SymbolKind::Constant;
    } else {
      return;
    }
    out.push_back(make_symbol(decl, std::string(name), node_text(decl, src), k,
                              doc_comment_of(decl, src), std::nullopt));
  });
}

}  // namespace

// Members are collected before the symbol is built, because they need the class name as their
// parent and the name is moved into the symbol afterwards. Only method definitions are taken;
// class fields such as count are left out.
std::optional<CodeSymbol> class_symbol(TSNode n, std::string_view src) {
  auto name_node = field(n, "name");
  if (!name_node) return std::nullopt;
  std::string name = node_text(*name_node, src);
  std::vector<CodeSymbol> members;
  if (auto body = field(n, "body")) {
    for_each_child(*body, [&](TSNode m) {
      if (is_kind(m, "method_definition")) push(members, function_symbol(m, src, name));
    });
  }
  CodeSymbol cls = make_symbol(n, std::move(name), signature_before_field(n, "body", src),
                               SymbolKind::Class, doc_comment_of(n, src), std::nullopt);
  cls.children = std::move(members);
  return cls;
}

// The result tells whether the node's kind is handled here, not whether something was added: a
// class without a name still returns true.
bool visit_javascript_node(TSNode n, std::string_view src, Extracted& out) {
  std::string_view k = kind(n);
  if (k == "import_statement") {
    out.imports.push_back(make_import(n, node_text(n, src)));
  } else if (k == "export_statement") {
    // The symbol is built from the inner declaration, so its signature lacks the word export.
    // Exported bindings, as in export const EXPORTED = 1, match neither kind and add nothing.
    for_each_child(n, [&](TSNode c) {
      if (is_kind(c, "class_declaration")) {
        push(out.symbols, class_symbol(c, src));
      } else if (is_kind(c, "function_declaration")) {
        push(out.symbols, function_symbol(c, src, std::nullopt));
      }
    });
  } else if (k == "class_declaration") {
    push(out.symbols, class_symbol(n, src));
  } else if (k == "function_declaration") {
    push(out.symbols, function_symbol(n, src, std::nullopt));
  } else if (k == "lexical_declaration") {
    lexical_declaration(n, src, out.symbols);
  } else {
    return false;
  }
  return true;
}

Extracted extract_javascript(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) { visit_javascript_node(n, src, out); });
  return out;
}

}  // namespace vek::ast
