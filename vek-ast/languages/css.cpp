// CSS: class and id selectors of top-level rules, media blocks, keyframes, imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Splits the selector list at commas and keeps pieces that begin with '.' or '#'. For ".a, p, #c"
// it records .a and #c, both with the span of the whole rule.
void rule_set(TSNode n, std::string_view src, std::vector<CodeSymbol>& out) {
  for_each_child(n, [&](TSNode sel) {
    if (!is_kind(sel, "selectors")) return;
    std::string_view text = text_of(sel, src);
    size_t pos = 0;
    // At the last piece comma equals the text size, so pos becomes size + 1 and the loop ends. A
    // trailing comma gives pos == size, which substr accepts and which yields an empty piece.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string_view::npos) comma = text.size();
      std::string_view piece = trim(text.substr(pos, comma - pos));
      if (!piece.empty() && (piece.front() == '.' || piece.front() == '#')) {
        out.push_back(make_symbol(n, std::string(piece), std::string(piece), SymbolKind::Constant,
                                  std::nullopt, std::nullopt));
      }
      pos = comma + 1;
    }
  });
}

// Tries url(...) first, then a double-quoted and then a single-quoted string, and returns the
// whole statement if none is closed. Both @import url("a.css"); and @import 'a.css'; give a.css.
std::string import_path(std::string_view t) {
  size_t url = t.find("url(");
  if (url != std::string_view::npos) {
    std::string_view rest = t.substr(url + 4);
    while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
    // A quote or a closing parenthesis ends the path, so quoted and bare url forms share this
    // code.
    size_t end = rest.find_first_of("\"')");
    if (end != std::string_view::npos) return std::string(rest.substr(0, end));
  }
  for (char q : {'"', '\''}) {
    size_t a = t.find(q);
    if (a == std::string_view::npos) continue;
    size_t b = t.find(q, a + 1);
    if (b != std::string_view::npos) return std::string(t.substr(a + 1, b - a - 1));
  }
  return std::string(t);
}

}  // namespace

Extracted extract_css(const TSTree* tree, std::string_view src) {
  Extracted out;
  // Only the root's children are examined, so rules inside a media block are not listed.
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "rule_set") {
      rule_set(n, src, out.symbols);
    } else if (k == "media_statement") {
      std::string_view text = text_of(n, src);
      size_t brace = text.find('{');
      // The text before the brace serves as both name and signature.
      std::string header(brace == std::string_view::npos ? text : trim(text.substr(0, brace)));
      out.symbols.push_back(make_symbol(n, header, header, SymbolKind::Module, std::nullopt,
                                        std::nullopt));
    } else if (k == "keyframes_statement") {
      auto name = first_child_of_kind(n, "keyframes_name");
      if (!name) return;
      std::string text = node_text(*name, src);
      // text is passed as the name and also used to build the signature, so it is copied, not
      // moved.
      out.symbols.push_back(make_symbol(n, text, "@keyframes " + text, SymbolKind::Function,
                                        std::nullopt, std::nullopt));
    } else if (k == "import_statement") {
      out.imports.push_back(make_import(n, import_path(text_of(n, src))));
    }
  });
  return out;
}

}  // namespace vek::ast
