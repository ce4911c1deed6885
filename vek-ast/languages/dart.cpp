// Dart: classes, enums and mixins with their methods, functions, type aliases, import and
// export directives.
#include "vek-ast/languages/detail/extractors.hpp"

#include <array>
#include <utility>

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Where the Dart grammar names a node differently from the kinds this extractor is written
// against: (grammar kind, kind used below).
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKindMap = {{
    {"class_definition", "class_declaration"},
    {"documentation_comment", "comment"},  // "///" and "/**" comments
}};

// Kinds not in the table pass through unchanged. The same function is handed to doc_comment_of,
// which would otherwise meet "documentation_comment" where it expects "comment".
std::string_view dart_kind(TSNode n) {
  std::string_view k = kind(n);
  for (auto [grammar, ours] : kKindMap) {
    if (k == grammar) return ours;
  }
  return k;
}

std::optional<std::string> dart_identifier_text(TSNode n, std::string_view src) {
  if (auto c = first_child_of_kind(n, "identifier")) return node_text(*c, src);
  return std::nullopt;
}

bool is_body(TSNode n) { return is_kind(n, "class_body") || is_kind(n, "enum_body"); }

// Declared ahead because dart_type_symbol and this walk call each other for nested declarations.
void visit_dart_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                     Parent parent, int depth);

// Builds one container symbol with its members as children. The name comes from the "name" field,
// else from the first identifier child; a node with neither is dropped together with its members.
void dart_type_symbol(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols,
                      Parent parent, int depth) {
  std::optional<std::string> name;
  if (auto f = field(n, "name")) name = node_text(*f, src);
  else name = dart_identifier_text(n, src);
  if (!name) return;
  // The signature ends where the first body starts, so `class Point extends Base { ... }` is
  // signed "class Point extends Base". A type without a body is signed with its full text.
  std::optional<TSNode> first_body;
  for_each_child(n, [&](TSNode c) {
    if (!is_body(c)) return true;
    first_body = c;
    return false;
  });
  std::string signature = first_body ? std::string(trim(prefix_text(n, *first_body, src)))
                                     : node_text(n, src);
  Symbols members;
  // The walk needs an import list to fill, but this one is discarded: only directives met outside
  // a type body reach the result.
  Imports scratch;
  for_each_child(n, [&](TSNode body) {
    if (!is_body(body)) return;
    for_each_child(body, [&](TSNode m) {
      visit_dart_node(m, src, members, scratch, *name, depth + 1);
    });
  });
  // The member walk used a view of the name as its parent, so the name may be moved into the
  // symbol only after that walk has ended.
  CodeSymbol s = make_symbol(n, std::move(*name), std::move(signature), k,
                             doc_comment_of(n, src, dart_kind), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// A method_signature wraps the real signature, so the name is looked up in the inner
// function_signature when there is one, while span, signature and doc comment still come from the
// outer node. Forms where no name is found this way give no symbol.
void dart_function_symbol(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  TSNode named = n;
  if (is_kind(n, "method_signature")) {
    if (auto inner = first_child_of_kind(n, "function_signature")) named = *inner;
  }
  std::optional<std::string> name;
  if (auto f = field(named, "name")) name = node_text(*f, src);
  else name = dart_identifier_text(named, src);
  if (!name || name->empty()) return;
  // When the node has no "body" field, its whole text serves as the signature. The presence of a
  // parent alone decides between Method and Function.
  symbols.push_back(make_symbol(n, std::move(*name), signature_before_field(n, "body", src),
                                parent ? SymbolKind::Method : SymbolKind::Function,
                                doc_comment_of(n, src, dart_kind), parent));
}

// Without a "name" field the first type_identifier or identifier child gives the name. The
// signature is the trimmed full text, so a closing semicolon inside the node stays: "typedef
// IntList = List<int>;".
void dart_type_alias(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  std::optional<std::string> name;
  if (auto f = field(n, "name")) {
    name = node_text(*f, src);
  } else {
    for_each_child(n, [&](TSNode c) {
      if (!is_kind(c, "type_identifier") && !is_kind(c, "identifier")) return true;
      name = node_text(c, src);
      return false;
    });
  }
  if (!name) return;
  symbols.push_back(make_symbol(n, std::move(*name), std::string(trim(text_of(n, src))),
                                SymbolKind::TypeAlias, doc_comment_of(n, src, dart_kind), parent));
}

// Works on the directive's text alone. `import 'package:net/client.dart' as client;` loses the
// keyword and semicolon, splits at the first " as " into the quoted path and "client", and then
// the path loses its outer quotes.
CodeImport dart_import(TSNode n, std::string_view src) {
  // Both keywords are stripped in turn, so one path serves both directives; after "import" is gone
  // the rest starts with a blank and the second strip changes nothing.
  std::string_view s = strip_leading_repeats(strip_leading_repeats(text_of(n, src), "import"),
                                             "export");
  // The inner trim must come first, since white space behind the semicolon would stop the strip.
  s = trim(strip_trailing_semicolons(trim(s)));
  std::string_view path = s;
  std::optional<std::string> alias;
  size_t as = s.find(" as ");
  if (as != std::string_view::npos) {
    path = trim(s.substr(0, as));
    alias = std::string(trim(strip_trailing_semicolons(trim(s.substr(as + 4)))));
  }
  path = strip_char(strip_char(path, '\''), '"');
  return make_import(n, std::string(path), std::move(alias));
}

// Dispatches on the mapped kind. Wrapper nodes are opened with the same parent, so a bodiless
// method inside a "declaration" still belongs to its class; kinds not named here are skipped with
// everything below them.
void visit_dart_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                     Parent parent, int depth) {
  // Each level of types or wrappers adds to the depth, which bounds the recursion on deeply nested
  // source.
  if (depth > kMaxNesting) return;
  std::string_view k = dart_kind(n);
  if (k == "class_declaration") {
    dart_type_symbol(n, src, SymbolKind::Class, symbols, parent, depth);
  } else if (k == "enum_declaration") {
    dart_type_symbol(n, src, SymbolKind::Enum, symbols, parent, depth);
  } else if (k == "mixin_declaration") {
    dart_type_symbol(n, src, SymbolKind::Trait, symbols, parent, depth);
  } else if (k == "function_signature" || k == "method_signature") {
    dart_function_symbol(n, src, symbols, parent);
  } else if (k == "type_alias") {
    dart_type_alias(n, src, symbols, parent);
  } else if (k == "import_or_export") {
    imports.push_back(dart_import(n, src));
  } else if (k == "class_body" || k == "declaration" || k == "class_member") {
    for_each_child(n, [&](TSNode c) {
      visit_dart_node(c, src, symbols, imports, parent, depth + 1);
    });
  }
}

}  // namespace

Extracted extract_dart(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    visit_dart_node(n, src, out.symbols, out.imports, std::nullopt, 0);
  });
  return out;
}

}  // namespace vek::ast
