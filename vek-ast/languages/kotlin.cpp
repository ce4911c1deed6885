// Kotlin: the package, classes, interfaces, enums and objects with their members, functions,
// properties, imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

std::optional<std::string> first_identifier_text(TSNode n, std::string_view src) {
  if (auto c = first_child_of_kind(n, "identifier")) return node_text(*c, src);
  return std::nullopt;
}

// Keyword stripped from the front, trailing semicolons from the back.
std::string_view header_rest(std::string_view text, std::string_view keyword) {
  // For import a.b.C as D; this gives a.b.C as D, so an alias stays part of the import path.
  return trim(strip_trailing_semicolons(trim(strip_leading_repeats(text, keyword))));
}

bool is_class_body(TSNode n) { return is_kind(n, "class_body") || is_kind(n, "enum_class_body"); }

// Declared ahead because the recursion is mutual: a class visits its members through this
// function, and a member may be a class again.
void visit_kotlin_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                       Parent parent, int depth);

// Shared by classes, interfaces and objects; the caller has already chosen the kind. Without a
// name field the first identifier child is used, and without either nothing is recorded.
void kotlin_class_symbol(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols,
                         Parent parent, int depth) {
  std::optional<std::string> name;
  if (auto f = field(n, "name")) name = node_text(*f, src);
  else name = first_identifier_text(n, src);
  if (!name) return;
  std::optional<TSNode> first_body;
  for_each_child(n, [&](TSNode c) {
    if (!is_class_body(c)) return true;
    first_body = c;
    return false;
  });
  // The signature is the text before the body, so class User(val id: Int) keeps its parameters. A
  // class without a body, like Nested, uses its whole text.
  std::string signature = first_body ? std::string(trim(prefix_text(n, *first_body, src)))
                                     : node_text(n, src);
  Symbols members;
  // The visitor needs an import list, but imports found inside a class body are not passed on.
  Imports scratch;
  for_each_child(n, [&](TSNode body) {
    if (!is_class_body(body)) return;
    for_each_child(body, [&](TSNode m) {
      // The name serves as the members' parent here, so it may be moved into the symbol only after
      // this loop. The raised depth is what makes the limit in visit_kotlin_node take effect.
      visit_kotlin_node(m, src, members, scratch, *name, depth + 1);
    });
  });
  CodeSymbol s = make_symbol(n, std::move(*name), std::move(signature), k,
                             doc_comment_of(n, src), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// The signature ends where the body starts, whether the body is a field or a function_body child:
// fun expr() = 42 gives fun expr(). A function without a body, as in an interface, keeps its whole
// text. Having a parent makes it a Method instead of a Function.
void function_rule(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  std::optional<std::string> name;
  if (auto f = field(n, "name")) name = node_text(*f, src);
  else name = first_identifier_text(n, src);
  if (!name) return;
  std::string signature;
  if (auto body = field(n, "body")) {
    signature = trim(prefix_text(n, *body, src));
  } else if (auto fb = first_child_of_kind(n, "function_body")) {
    signature = trim(prefix_text(n, *fb, src));
  } else {
    signature = node_text(n, src);
  }
  symbols.push_back(make_symbol(n, std::move(*name), std::move(signature),
                                parent ? SymbolKind::Method : SymbolKind::Function,
                                doc_comment_of(n, src), parent));
}

void property_rule(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  std::optional<std::string> name;
  if (auto f = field(n, "name")) {
    name = node_text(*f, src);
  } else {
    // Without a name field, the first child that yields an identifier ends the search, either
    // directly or through a variable_declaration.
    for_each_child(n, [&](TSNode c) {
      if (is_kind(c, "variable_declaration")) {
        if (auto id = first_child_of_kind(c, "identifier")) name = node_text(*id, src);
      } else if (is_kind(c, "identifier")) {
        name = node_text(c, src);
      }
      return !name;
    });
  }
  if (!name || name->empty()) return;
  // Only the first line is kept, so a getter on the following line stays out: var computed: Int is
  // the whole signature.
  symbols.push_back(make_symbol(n, std::move(*name), std::string(trim(first_line(text_of(n, src)))),
                                SymbolKind::Constant, doc_comment_of(n, src), parent));
}

// Handles one node and adds to the given lists. Kinds without a branch, such as init blocks, are
// ignored and not searched, so declarations inside them are not found.
void visit_kotlin_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                       Parent parent, int depth) {
  if (depth > kMaxNesting) return;
  std::string_view k = kind(n);
  if (k == "import") {
    imports.push_back(make_import(n, std::string(header_rest(text_of(n, src), "import"))));
  } else if (k == "package_header") {
    std::string_view name = header_rest(text_of(n, src), "package");
    if (name.empty()) return;
    symbols.push_back(make_symbol(n, std::string(name), std::string(trim(text_of(n, src))),
                                  SymbolKind::Module, std::nullopt, std::nullopt));
  } else if (k == "class_declaration") {
    SymbolKind declared = SymbolKind::Class;
    // The first keyword among the direct children decides the kind, and the walk stops there; with
    // none of them the kind stays Class.
    for_each_child(n, [&](TSNode t) {
      std::string_view tk = kind(t);
      if (tk == "class") declared = SymbolKind::Class;
      else if (tk == "interface") declared = SymbolKind::Interface;
      else if (tk == "enum") declared = SymbolKind::Enum;
      else return true;
      return false;
    });
    kotlin_class_symbol(n, src, declared, symbols, parent, depth);
  } else if (k == "object_declaration") {
    kotlin_class_symbol(n, src, SymbolKind::Class, symbols, parent, depth);
  } else if (k == "function_declaration") {
    function_rule(n, src, symbols, parent);
  } else if (k == "property_declaration") {
    property_rule(n, src, symbols, parent);
  }
}

}  // namespace

// Starting without a parent is what makes top-level functions Functions; the members of a class
// get its name instead.
Extracted extract_kotlin(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    visit_kotlin_node(n, src, out.symbols, out.imports, std::nullopt, 0);
  });
  return out;
}

}  // namespace vek::ast
