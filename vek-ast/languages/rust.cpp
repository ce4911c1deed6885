// Rust: top-level items, the methods of impl blocks, and use declarations.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Adds a symbol without a parent, named by the node's name field. A node lacking that field adds
// nothing.
void add_named(TSNode n, std::string_view src, SymbolKind k, std::string signature,
               std::vector<CodeSymbol>& out) {
  auto name = field(n, "name");
  if (!name) return;
  out.push_back(make_symbol(n, node_text(*name, src), std::move(signature), k,
                            doc_comment_of(n, src), std::nullopt));
}

// The impl is named after the implementing type, not the trait: `impl Display for Wrapper` becomes
// `Wrapper`. Each impl block gives its own symbol, so one type can appear several times.
CodeSymbol impl_symbol(TSNode n, std::string_view src) {
  auto type = field(n, "type");
  std::string name = type ? node_text(*type, src) : std::string("Unknown");
  CodeSymbol impl = make_symbol(n, name, signature_before_field(n, "body", src), SymbolKind::Impl,
                                doc_comment_of(n, src), std::nullopt);
  if (auto body = field(n, "body")) {
    for_each_child(*body, [&](TSNode item) {
      // Only functions become children; an associated `const` in the block is passed over.
      if (!is_kind(item, "function_item")) return;
      if (auto m = function_symbol(item, src, impl.name)) impl.children.push_back(std::move(*m));
    });
  }
  return impl;
}

// Removes `use ` only at the very start, so `pub use x::y;` keeps its prefix and becomes `pub use
// x::y`.
std::string use_path(std::string_view text) {
  return std::string(strip_trailing_semicolons(strip_leading_repeats(text, "use ")));
}

}  // namespace

// Visits the direct children of the root only. Functions inside functions or inline modules are
// therefore not reported.
Extracted extract_rust(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "function_item") {
      if (auto f = function_symbol(n, src, std::nullopt)) out.symbols.push_back(std::move(*f));
    } else if (k == "struct_item") {
      add_named(n, src, SymbolKind::Struct, signature_before_field(n, "body", src), out.symbols);
    } else if (k == "enum_item") {
      add_named(n, src, SymbolKind::Enum, signature_before_field(n, "body", src), out.symbols);
    } else if (k == "trait_item") {
      add_named(n, src, SymbolKind::Trait, signature_before_field(n, "body", src), out.symbols);
    } else if (k == "impl_item") {
      out.symbols.push_back(impl_symbol(n, src));
    } else if (k == "mod_item") {
      if (auto name = field(n, "name")) {
        // Built from the name, so `mod tests;` and an inline module with a body get the same form
        // of signature.
        add_named(n, src, SymbolKind::Module, "mod " + node_text(*name, src), out.symbols);
      }
    } else if (k == "type_item") {
      add_named(n, src, SymbolKind::TypeAlias, node_text(n, src), out.symbols);
    } else if (k == "const_item" || k == "static_item") {
      // Cut before the value rather than before the equals sign: `const MAX: usize = 10;` gives
      // `const MAX: usize =`.
      add_named(n, src, SymbolKind::Constant, signature_before_field(n, "value", src), out.symbols);
    } else if (k == "use_declaration") {
      out.imports.push_back(make_import(n, use_path(text_of(n, src))));
    }
  });
  return out;
}

}  // namespace vek::ast
