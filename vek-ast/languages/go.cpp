// Go: functions, methods with their receiver, named types (interfaces with their methods),
// constants and single variables, import declarations.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Only method_elem children count, so an embedded interface such as `fmt.Stringer` adds nothing.
// Each method is signed with its full text and names the interface as parent.
std::vector<CodeSymbol> interface_methods(TSNode iface, std::string_view src,
                                          std::string_view type_name) {
  std::vector<CodeSymbol> out;
  for_each_child(iface, [&](TSNode m) {
    if (!is_kind(m, "method_elem")) return;
    auto name = field(m, "name");
    if (!name) return;
    out.push_back(make_symbol(m, node_text(*name, src), node_text(m, src), SymbolKind::Method,
                              doc_comment_of(m, src), type_name));
  });
  return out;
}

// One `type ( ... )` group may hold several specs, and each becomes its own symbol. Span and
// signature come from the spec, so the keyword `type` is in neither.
void type_declaration(TSNode decl, std::string_view src, std::vector<CodeSymbol>& out) {
  std::optional<std::string> doc;
  bool doc_done = false;
  for_each_child(decl, [&](TSNode spec) {
    if (!is_kind(spec, "type_spec")) return;
    auto name_node = field(spec, "name");
    if (!name_node) return;
    auto type = field(spec, "type");
    if (!type) return;
    if (!doc_done) {
      // The comment is looked for above the whole declaration, not above the spec, and is fetched
      // once, at the first usable spec; every type of the group then carries the same text.
      doc = doc_comment_of(decl, src);
      doc_done = true;
    }
    std::string name = node_text(*name_node, src);
    std::vector<CodeSymbol> methods;
    SymbolKind k = SymbolKind::TypeAlias;
    if (is_kind(*type, "interface_type")) {
      k = SymbolKind::Interface;
      // The methods take a view of the name as parent, so they are built before the name is moved
      // into the symbol.
      methods = interface_methods(*type, src, name);
    } else if (is_kind(*type, "struct_type")) {
      k = SymbolKind::Struct;
    }
    CodeSymbol s = make_symbol(spec, std::move(name), node_text(spec, src), k, doc, std::nullopt);
    s.children = std::move(methods);
    out.push_back(std::move(s));
  });
}

// Constants and variables both become Constant. The "name" field yields its first node, so `B, C =
// 2, 3` gives one symbol "B" whose signature still shows both names. Unlike for types, the doc
// comment is sought above the spec itself.
void value_declaration(TSNode decl, std::string_view src, std::vector<CodeSymbol>& out) {
  for_each_child(decl, [&](TSNode spec) {
    if (!is_kind(spec, "const_spec") && !is_kind(spec, "var_spec")) return;
    auto name_node = field(spec, "name");
    if (!name_node) return;
    std::string_view name = text_of(*name_node, src);
    if (name.empty()) return;
    out.push_back(make_symbol(spec, std::string(name), node_text(spec, src), SymbolKind::Constant,
                              doc_comment_of(spec, src), std::nullopt));
  });
}

}  // namespace

Extracted extract_go(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "function_declaration") {
      if (auto f = function_symbol(n, src, std::nullopt)) out.symbols.push_back(std::move(*f));
    } else if (k == "method_declaration") {
      auto name = field(n, "name");
      if (!name) return;
      // The receiver's text, parentheses included, becomes the parent, for example "(s *Server)".
      // The method stays in the top-level list and is not attached to its type's children.
      auto receiver = field(n, "receiver");
      CodeSymbol m = make_symbol(n, node_text(*name, src), signature_before_field(n, "body", src),
                                 SymbolKind::Method, doc_comment_of(n, src), std::nullopt);
      if (receiver) m.parent = node_text(*receiver, src);
      out.symbols.push_back(std::move(m));
    } else if (k == "import_declaration") {
      // The declaration is one import whose path is its entire text, so a group with "fmt" and
      // "os" gives a single entry.
      out.imports.push_back(make_import(n, node_text(n, src)));
    } else if (k == "type_declaration") {
      type_declaration(n, src, out.symbols);
    } else if (k == "const_declaration" || k == "var_declaration") {
      value_declaration(n, src, out.symbols);
    }
  });
  return out;
}

}  // namespace vek::ast
