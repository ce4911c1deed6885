// TypeScript (read with the TSX grammar): the JavaScript walk plus enums, interfaces and type
// aliases.
#include "vek-ast/languages/detail/extractors.hpp"
#include "vek-ast/languages/detail/javascript.hpp"

namespace vek::ast {

// Reads only the direct children of the root, so declarations nested deeper are not reported from
// here.
Extracted extract_typescript(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    // Comes first: a node that the JavaScript visitor reports as handled must not be added a
    // second time.
    if (visit_javascript_node(n, src, out)) return;
    std::string_view k = kind(n);
    // Has no starting value; each branch below either sets it or returns before it is read.
    SymbolKind sk;
    std::string signature;
    if (k == "enum_declaration") {
      sk = SymbolKind::Enum;
    } else if (k == "interface_declaration") {
      sk = SymbolKind::Interface;
    } else if (k == "type_alias_declaration") {
      sk = SymbolKind::TypeAlias;
    } else {
      return;
    }
    auto name = field(n, "name");
    if (!name) return;
    // An alias keeps its full text, while enums and interfaces are cut before the body.
    signature = sk == SymbolKind::TypeAlias ? node_text(n, src)
                                            : signature_before_field(n, "body", src);
    out.symbols.push_back(make_symbol(n, node_text(*name, src), std::move(signature), sk,
                                      doc_comment_of(n, src), std::nullopt));
  });
  return out;
}

}  // namespace vek::ast
