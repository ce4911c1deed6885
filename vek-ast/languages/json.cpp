// JSON: the keys of each top-level object and, one level down, of its object values.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// The top flag limits the depth: in {"b": {"d": {"e": 2}}}, b is entered and d becomes its child,
// but d is listed without e. Arrays are plain values, so objects inside them are not entered.
void walk_json_object(TSNode object, std::string_view src, std::vector<CodeSymbol>& out,
                      bool top) {
  for_each_child(object, [&](TSNode pair) {
    if (!is_kind(pair, "pair")) return;
    auto key = field(pair, "key");
    if (!key) return;
    // Quotes are stripped from the raw text and escapes are not decoded, so the key "q\"" ends up
    // as q followed by a backslash.
    std::string name(strip_char(text_of(*key, src), '"'));
    auto value = field(pair, "value");
    if (value && is_kind(*value, "object")) {
      CodeSymbol s = make_symbol(pair, std::move(name), "", SymbolKind::Module, std::nullopt,
                                 std::nullopt);
      if (top) walk_json_object(*value, src, s.children, false);
      out.push_back(std::move(s));
    } else {
      out.push_back(make_symbol(pair, std::move(name), value ? node_text(*value, src) : "",
                                SymbolKind::Constant, std::nullopt, std::nullopt));
    }
  });
}

}  // namespace

Extracted extract_json(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    if (is_kind(n, "object")) walk_json_object(n, src, out.symbols, true);
  });
  return out;
}

}  // namespace vek::ast
