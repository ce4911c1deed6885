// Haskell: functions (equations merged, typed by the signature above them), data types and
// newtypes with their constructors, type synonyms, classes with their methods, instances,
// imports.
#include "vek-ast/languages/detail/extractors.hpp"

#include <initializer_list>

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;

// Takes the first direct child, in document order, whose kind is listed and whose text is not
// empty. A listed child with empty text is passed over, so a later one can still supply the name.
std::optional<std::string> child_text_of_kinds(TSNode n, std::string_view src,
                                               std::initializer_list<std::string_view> kinds) {
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    bool wanted = false;
    for (auto w : kinds) wanted = wanted || k == w;
    if (!wanted) return true;
    std::string_view t = text_of(c, src);
    if (t.empty()) return true;
    found = std::string(t);
    return false;
  });
  return found;
}

// The name field wins whenever it is present, even if its text is empty; the listed kinds are a
// fallback for nodes without that field.
std::optional<std::string> declared_name(TSNode n, std::string_view src,
                                         std::initializer_list<std::string_view> kinds) {
  if (auto f = field(n, "name")) return node_text(*f, src);
  return child_text_of_kinds(n, src, kinds);
}

bool has_name(const Symbols& list, std::string_view name, std::optional<SymbolKind> k) {
  for (const auto& s : list) {
    if (s.name == name && (!k || s.kind == *k)) return true;
  }
  return false;
}

// Searches depth first and returns the first non-empty constructor text, so Circle Double gives
// Circle. The depth limit bounds the recursion; a branch nested deeper than that yields nullopt.
std::optional<std::string> constructor_name(TSNode n, std::string_view src, int depth = 0) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is_kind(n, "constructor")) {
    std::string_view t = text_of(n, src);
    if (!t.empty()) return std::string(t);
  }
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    found = constructor_name(c, src, depth + 1);
    return !found;
  });
  return found;
}

// Looks only at direct data_constructor children and those inside data_constructors wrappers. The
// constructor's whole text becomes its signature, and one without a name is skipped.
void constructors(TSNode n, std::string_view src, std::string_view type_name, Symbols& out,
                  int depth = 0) {
  if (depth > kMaxNesting) return;
  for_each_child(n, [&](TSNode c) {
    if (is_kind(c, "data_constructors")) {
      constructors(c, src, type_name, out, depth + 1);
    } else if (is_kind(c, "data_constructor")) {
      auto name = constructor_name(c, src);
      if (!name) return;
      out.push_back(make_symbol(c, std::move(*name), node_text(c, src), SymbolKind::Constant,
                                std::nullopt, type_name));
    }
  });
}

// The first signature or equation of a name wins. With label :: a -> String followed by label _ =
// "shape", the signature is recorded and the equation is dropped as a repeat, so one Method
// remains.
void class_member(TSNode n, std::string_view src, std::string_view class_name, Symbols& members) {
  if (!is_kind(n, "signature") && !is_kind(n, "function")) return;
  auto name = declared_name(n, src, {"variable", "name"});
  if (!name || has_name(members, *name, std::nullopt)) return;
  members.push_back(make_symbol(n, std::move(*name), node_text(n, src), SymbolKind::Method,
                                doc_comment_of(n, src), class_name));
}

// The signature just above a function (comments stepped over), else its first line.
std::string function_signature(TSNode n, std::string_view src) {
  // Only siblings are walked, so double keeps its signature across a comment, while triple, with a
  // data declaration in between, falls back to triple x = x * 3.
  TSNode prev = ts_node_prev_sibling(n);
  while (!ts_node_is_null(prev) && is_kind(prev, "comment")) prev = ts_node_prev_sibling(prev);
  if (!ts_node_is_null(prev) && is_kind(prev, "signature")) return node_text(prev, src);
  return std::string(first_line(text_of(n, src)));
}

void visit_declaration(TSNode n, std::string_view src, Symbols& symbols) {
  std::string_view k = kind(n);
  if (k == "function") {
    auto name = declared_name(n, src, {"variable"});
    // A later function node with a name already recorded is ignored, so fact stays one symbol
    // whose signature and position come from fact 0 = 1.
    if (!name || has_name(symbols, *name, SymbolKind::Function)) return;
    symbols.push_back(make_symbol(n, std::move(*name), function_signature(n, src),
                                  SymbolKind::Function, doc_comment_of(n, src), std::nullopt));
  } else if (k == "data_type" || k == "newtype") {
    auto name = declared_name(n, src, {"name", "type"});
    if (!name) return;
    CodeSymbol s = make_symbol(n, *name, std::string(first_line(text_of(n, src))),
                               SymbolKind::Enum, doc_comment_of(n, src), std::nullopt);
    constructors(n, src, *name, s.children);
    symbols.push_back(std::move(s));
  } else if (k == "type_synomym") {
    // The kind string type_synomym has to match the parser's own spelling; changing it here or in
    // extract_haskell would make type synonyms vanish from the result.
    auto name = declared_name(n, src, {"name", "type"});
    if (!name) return;
    symbols.push_back(make_symbol(n, std::move(*name), node_text(n, src), SymbolKind::TypeAlias,
                                  doc_comment_of(n, src), std::nullopt));
  } else if (k == "class") {
    auto name = declared_name(n, src, {"name"});
    if (!name) return;
    CodeSymbol s = make_symbol(n, *name, std::string(first_line(text_of(n, src))),
                               SymbolKind::Trait, doc_comment_of(n, src), std::nullopt);
    for_each_child(n, [&](TSNode c) {
      // Members may sit in a wrapper node or directly under the class. Both routes fill the same
      // list, so repeats are caught across them.
      if (is_kind(c, "class_declarations") || is_kind(c, "declarations")) {
        for_each_child(c, [&](TSNode m) { class_member(m, src, *name, s.children); });
      } else {
        class_member(c, src, *name, s.children);
      }
    });
    symbols.push_back(std::move(s));
  } else if (k == "instance") {
    // The keyword is stripped and the rest trimmed before where is taken off the end: instance
    // Show Shape where becomes Show Shape where, then Show Shape. Methods of the instance are not
    // collected.
    std::string_view line = first_line(text_of(n, src));
    std::string_view name = trim(strip_trailing_repeats(
        trim(strip_leading_repeats(line, "instance")), "where"));
    if (name.empty()) return;
    symbols.push_back(make_symbol(n, std::string(name), std::string(line), SymbolKind::Impl,
                                  doc_comment_of(n, src), std::nullopt));
  }
}

void haskell_import(TSNode n, std::string_view src, std::vector<CodeImport>& imports) {
  std::string path;
  std::optional<std::string> alias;
  bool seen_as = false;
  for_each_child(n, [&](TSNode c) {
    if (is_kind(c, "as")) {
      seen_as = true;
    } else if (is_kind(c, "module")) {
      // Position relative to the as token decides the role: import qualified Data.Map.Strict as
      // Map gives the path Data.Map.Strict and the alias Map.
      if (seen_as) alias = node_text(c, src);
      else if (path.empty()) path = node_text(c, src);
    }
  });
  if (!path.empty()) imports.push_back(make_import(n, std::move(path), std::move(alias)));
}

}  // namespace

// Imports and declarations are accepted both inside wrapper nodes and directly under the root. A
// bare signature adds no symbol of its own; function_signature reads it when the function after it
// is visited.
Extracted extract_haskell(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "imports") {
      for_each_child(n, [&](TSNode i) {
        if (is_kind(i, "import")) haskell_import(i, src, out.imports);
      });
    } else if (k == "import") {
      haskell_import(n, src, out.imports);
    } else if (k == "declarations") {
      for_each_child(n, [&](TSNode d) { visit_declaration(d, src, out.symbols); });
    } else if (k == "class" || k == "newtype" || k == "function" || k == "instance" ||
               k == "signature" || k == "data_type" || k == "type_synomym") {
      visit_declaration(n, src, out.symbols);
    }
  });
  return out;
}

}  // namespace vek::ast
