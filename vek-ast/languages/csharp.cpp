// C#: namespaces, classes, structs, records and interfaces with their members, enums with their
// members, methods, constructors, destructors, delegates, properties, fields, using directives.
#include "vek-ast/languages/detail/extractors.hpp"

#include <utility>

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// This grammar wraps top-level statements: a function written outside every type is a
// "local_function_statement" inside a "global_statement". (grammar kind, kind used below)
constexpr std::pair<std::string_view, std::string_view> kKindMap[] = {
    {"global_statement", "declaration_list"},
    {"local_function_statement", "method_declaration"},
};

// With this mapping walk passes through a global_statement like any declaration list and handles a
// local function as a method. void Local() { } at top level has no parent, so it ends up as a
// Function.
std::string_view csharp_kind(TSNode n) {
  std::string_view k = kind(n);
  for (auto [grammar, ours] : kKindMap) {
    if (k == grammar) return ours;
  }
  return k;
}

// Declared early because types and namespaces walk their own bodies with it.
void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth);

std::string semicolon_free(TSNode n, std::string_view src) {
  return std::string(trim(strip_trailing_semicolons(text_of(n, src))));
}

void container_symbol(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols,
                      Parent parent, int depth) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  Symbols members;
  if (auto body = field(n, "body")) {
    // Using directives found inside a type body are collected here and discarded.
    Imports dropped;
    walk(*body, src, members, dropped, name, depth + 1);
  }
  // Moves name, so the body walk that passes it as parent has to come first. Without a body
  // nothing is cut off, so record R(int X); keeps its semicolon.
  CodeSymbol s = make_symbol(n, std::move(name), signature_before_field(n, "body", src), k,
                             doc_comment_of(n, src), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

void namespace_symbol(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                      Parent parent, int depth) {
  auto name_node = field(n, "name");
  std::string name = name_node ? node_text(*name_node, src) : std::string("(anonymous)");
  Symbols members;
  if (auto body = field(n, "body")) {
    // Unlike type bodies, namespaces pass on the caller's import list, so their using directives
    // are reported. The namespace name becomes the parent of what is inside.
    walk(*body, src, members, imports, name, depth + 1);
  } else {
    // Without a body, walk is applied to each child and so examines the children of that child,
    // not the child itself.
    for_each_child(n, [&](TSNode c) { walk(c, src, members, imports, name, depth + 1); });
  }
  // name appears twice in the call, and since argument order is unspecified it must not be moved
  // here.
  CodeSymbol s = make_symbol(n, name, "namespace " + name, SymbolKind::Module,
                             doc_comment_of(n, src), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

void enum_symbol(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  Symbols members;
  if (auto body = field(n, "body")) {
    for_each_child(*body, [&](TSNode m) {
      // Other children of the body, such as braces and commas, are skipped. A member's signature
      // is its full text, so Green = 2 keeps its value.
      if (!is_kind(m, "enum_member_declaration")) return;
      auto member_name = field(m, "name");
      if (!member_name) return;
      members.push_back(make_symbol(m, node_text(*member_name, src), node_text(m, src),
                                    SymbolKind::Constant, doc_comment_of(m, src), name));
    });
  }
  CodeSymbol s = make_symbol(n, std::move(name), signature_before_field(n, "body", src),
                             SymbolKind::Enum, doc_comment_of(n, src), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// Emits one symbol per declarator, all built from the whole field node. public int a, b; gives a
// and b with the same span, doc and signature "public int a, b". Event fields take the same route.
void fields(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  for_each_child(n, [&](TSNode decl) {
    if (!is_kind(decl, "variable_declaration")) return;
    for_each_child(decl, [&](TSNode d) {
      if (!is_kind(d, "variable_declarator")) return;
      std::optional<TSNode> name = field(d, "name");
      if (!name) name = first_child_of_kind(d, "identifier");
      if (!name) return;
      symbols.push_back(make_symbol(n, node_text(*name, src), semicolon_free(n, src),
                                    SymbolKind::Constant, doc_comment_of(n, src), parent));
    });
  });
}

void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth) {
  // Depth grows with each nested body or list, and content past the limit is dropped without an
  // error.
  if (depth > kMaxNesting) return;
  // Methods, constructors and destructors share this kind, which depends on nothing but whether a
  // parent was given.
  SymbolKind m = parent ? SymbolKind::Method : SymbolKind::Function;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = csharp_kind(c);
    if (k == "using_directive") {
      // The directive is kept whole, keyword and semicolon included, as in "using System;".
      imports.push_back(make_import(c, std::string(trim(text_of(c, src)))));
    } else if (k == "compilation_unit" || k == "declaration_list") {
      // These nodes only group declarations, so their contents go to the same lists under the same
      // parent.
      walk(c, src, symbols, imports, parent, depth + 1);
    } else if (k == "namespace_declaration" || k == "file_scoped_namespace_declaration") {
      namespace_symbol(c, src, symbols, imports, parent, depth);
    } else if (k == "class_declaration" || k == "record_declaration") {
      container_symbol(c, src, SymbolKind::Class, symbols, parent, depth);
    } else if (k == "struct_declaration") {
      container_symbol(c, src, SymbolKind::Struct, symbols, parent, depth);
    } else if (k == "interface_declaration") {
      container_symbol(c, src, SymbolKind::Interface, symbols, parent, depth);
    } else if (k == "enum_declaration") {
      enum_symbol(c, src, symbols, parent);
    } else if (k == "method_declaration" || k == "constructor_declaration" ||
               k == "destructor_declaration") {
      std::optional<TSNode> name = field(c, "name");
      // Constructors and destructors have no return type, so their first identifier is the name;
      // ~B() is recorded as B. For a method the first identifier could be the return type, so no
      // such fallback is tried.
      if (!name && k != "method_declaration") name = first_child_of_kind(c, "identifier");
      if (!name) return;
      auto body = field(c, "body");
      // With a body, the text before it is the signature. Abstract and interface methods have none
      // and lose just the trailing semicolon.
      std::string signature = body ? std::string(trim(prefix_text(c, *body, src)))
                                   : semicolon_free(c, src);
      symbols.push_back(make_symbol(c, node_text(*name, src), std::move(signature), m,
                                    doc_comment_of(c, src), parent));
    } else if (k == "delegate_declaration") {
      auto name = field(c, "name");
      if (!name) return;
      symbols.push_back(make_symbol(c, node_text(*name, src), semicolon_free(c, src),
                                    SymbolKind::TypeAlias, doc_comment_of(c, src), parent));
    } else if (k == "property_declaration") {
      auto name = field(c, "name");
      if (!name) return;
      // Only the first line is kept: a one-line property shows its accessors, while one spread
      // over lines ends at its opening, as in "public int Multi {".
      symbols.push_back(make_symbol(c, node_text(*name, src),
                                    std::string(trim(first_line(text_of(c, src)))),
                                    SymbolKind::Constant, doc_comment_of(c, src), parent));
    } else if (k == "field_declaration" || k == "event_field_declaration") {
      fields(c, src, symbols, parent);
    }
  });
}

}  // namespace

// Entry point visible outside this source, which starts the depth count at 0. It examines the
// children of n, not n itself, and appends to the caller's lists.
void walk_csharp(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                 Parent parent) {
  walk(n, src, symbols, imports, parent, 0);
}

}  // namespace vek::ast
