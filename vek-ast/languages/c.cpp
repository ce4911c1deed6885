// C: functions and prototypes, named structs and enums, typedefs, object-like macros, includes.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// The name a declarator chain declares.
std::optional<std::string> c_declarator_name(TSNode n, std::string_view src, int depth = 0) {
  // Recursion stops at kMaxNesting, so a deeply nested declarator gives no name instead of
  // exhausting the stack.
  if (depth > kMaxNesting) return std::nullopt;
  std::string_view k = kind(n);
  if (k == "identifier" || k == "type_identifier" || k == "field_identifier") {
    return node_text(n, src);
  }
  auto inner = field(n, "declarator");
  // For int *find(int k) the path is pointer_declarator, function_declarator, then the identifier
  // find. These wrappers return whatever the inner declarator gives, while other kinds may still
  // fall back to their own "name" field.
  if (k == "pointer_declarator" || k == "function_declarator" || k == "parenthesized_declarator") {
    if (inner) return c_declarator_name(*inner, src, depth + 1);
  } else if (inner) {
    if (auto name = c_declarator_name(*inner, src, depth + 1)) return name;
  }
  if (auto name = field(n, "name")) return node_text(*name, src);
  return std::nullopt;
}

// A struct or enum specifier with a non-empty name.
void named_type(TSNode n, std::string_view src, SymbolKind k, std::vector<CodeSymbol>& out) {
  // An unnamed struct or enum has no such field and gives no symbol.
  auto name = field(n, "name");
  if (!name) return;
  std::string text = node_text(*name, src);
  if (text.empty()) return;
  out.push_back(make_symbol(n, std::move(text), node_text(n, src), k, doc_comment_of(n, src),
                            std::nullopt));
}

void declaration(TSNode n, std::string_view src, std::vector<CodeSymbol>& out) {
  // Types defined inside the declaration come first, so struct point2 { int x; } origin; reports
  // point2 although origin itself is a variable and is left out.
  for_each_child(n, [&](TSNode c) {
    if (is_kind(c, "enum_specifier")) named_type(c, src, SymbolKind::Enum, out);
    if (is_kind(c, "struct_specifier")) named_type(c, src, SymbolKind::Struct, out);
  });
  auto decl = field(n, "declarator");
  // The outermost declarator decides. A plain variable stops here, and so does a prototype
  // returning a pointer, whose outermost node is a pointer_declarator.
  if (!decl || !is_kind(*decl, "function_declarator")) return;
  auto name = c_declarator_name(*decl, src);
  if (!name) return;
  out.push_back(make_symbol(n, std::move(*name),
                            std::string(trim(strip_trailing_semicolons(text_of(n, src)))),
                            SymbolKind::Function, doc_comment_of(n, src), std::nullopt));
}

}  // namespace

Extracted extract_c(const TSTree* tree, std::string_view src) {
  Extracted out;
  // Looks at direct children of the root without descending, so declarations wrapped in an #ifndef
  // block are not seen. A bare return in this callback skips one node and the walk goes on.
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "function_definition") {
      auto decl = field(n, "declarator");
      if (!decl) return;
      auto name = c_declarator_name(*decl, src);
      if (!name) return;
      // The signature ends where the body starts: static int *make(void) { return 0; } becomes
      // static int *make(void). Unlike prototypes, definitions may have a pointer as outermost
      // declarator.
      out.symbols.push_back(make_symbol(n, std::move(*name), signature_before_field(n, "body", src),
                                        SymbolKind::Function, doc_comment_of(n, src),
                                        std::nullopt));
    } else if (k == "declaration") {
      declaration(n, src, out.symbols);
    } else if (k == "enum_specifier") {
      named_type(n, src, SymbolKind::Enum, out.symbols);
    } else if (k == "struct_specifier") {
      named_type(n, src, SymbolKind::Struct, out.symbols);
    } else if (k == "type_definition") {
      auto decl = field(n, "declarator");
      if (!decl) return;
      auto name = c_declarator_name(*decl, src);
      if (!name) return;
      // The full node text is kept, including the closing semicolon, which prototypes lose.
      out.symbols.push_back(make_symbol(n, std::move(*name), node_text(n, src),
                                        SymbolKind::TypeAlias, doc_comment_of(n, src),
                                        std::nullopt));
    } else if (k == "preproc_def") {
      auto name = field(n, "name");
      // Macros that take parameters are left out; MAX is reported, SQR(x) is not.
      if (!name || first_child_of_kind(n, "preproc_params")) return;
      out.symbols.push_back(make_symbol(n, node_text(*name, src), node_text(n, src),
                                        SymbolKind::Constant, doc_comment_of(n, src),
                                        std::nullopt));
    } else if (k == "preproc_include") {
      auto path = field(n, "path");
      // The path keeps its delimiters, so <stdio.h> and "util.h" stay distinguishable. If there is
      // no path field, the whole directive is used.
      out.imports.push_back(make_import(n, node_text(path ? *path : n, src)));
    }
  });
  return out;
}

}  // namespace vek::ast
