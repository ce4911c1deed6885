// Java: top-level types with their methods, constructors and fields, the package, imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Reads only the direct children of the body, so a type nested in the class, such as Inner, is
// skipped with all its members. A container without a body adds nothing.
void java_class_members(TSNode container, std::string_view src, std::string_view name,
                        std::vector<CodeSymbol>& out) {
  auto body = field(container, "body");
  if (!body) return;
  for_each_child(*body, [&](TSNode m) {
    std::string_view k = kind(m);
    if (k == "method_declaration" || k == "constructor_declaration") {
      auto member_name = field(m, "name");
      if (!member_name) return;
      out.push_back(make_symbol(m, node_text(*member_name, src),
                                signature_before_field(m, "body", src), SymbolKind::Method,
                                doc_comment_of(m, src), name));
    } else if (k == "field_declaration") {
      // One declarator is read for each field declaration: int a, b; gives the single symbol a,
      // with the whole declaration as its signature.
      auto decl = field(m, "declarator");
      if (!decl) return;
      auto member_name = field(*decl, "name");
      if (!member_name) return;
      out.push_back(make_symbol(m, node_text(*member_name, src), node_text(m, src),
                                SymbolKind::Constant, doc_comment_of(m, src), name));
    }
  });
}

// The keyword includes its trailing space and is removed only at the very front. Other modifiers
// stay, so import static app.core.Util.*; gives static app.core.Util.*.
std::string after_keyword(std::string_view text, std::string_view keyword) {
  if (text.starts_with(keyword)) text.remove_prefix(keyword.size());
  return std::string(trim(strip_trailing_semicolons(text)));
}

}  // namespace

Extracted extract_java(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    // Left unset here: each branch that reaches the code below the chain must assign it, and the
    // other branches return. A new branch has to do one or the other.
    SymbolKind sk;
    bool members = false;
    if (k == "class_declaration" || k == "record_declaration") {
      sk = SymbolKind::Class;
      members = true;
    } else if (k == "interface_declaration") {
      sk = SymbolKind::Interface;
      members = true;
    } else if (k == "enum_declaration") {
      // The members flag stays false for enums and annotation types, so they are listed without
      // children.
      sk = SymbolKind::Enum;
    } else if (k == "annotation_type_declaration") {
      sk = SymbolKind::Interface;
    } else if (k == "package_declaration") {
      out.symbols.push_back(make_symbol(n, after_keyword(text_of(n, src), "package "),
                                        node_text(n, src), SymbolKind::Module, std::nullopt,
                                        std::nullopt));
      return;
    } else if (k == "import_declaration") {
      out.imports.push_back(make_import(n, after_keyword(text_of(n, src), "import ")));
      return;
    } else {
      return;
    }
    auto name = field(n, "name");
    if (!name) return;
    CodeSymbol s = make_symbol(n, node_text(*name, src), signature_before_field(n, "body", src),
                               sk, doc_comment_of(n, src), std::nullopt);
    // The name is read from the symbol itself, so this call has to come before the symbol is moved
    // into the result.
    if (members) java_class_members(n, src, s.name, s.children);
    out.symbols.push_back(std::move(s));
  });
  return out;
}

}  // namespace vek::ast
