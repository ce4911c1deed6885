// PHP: namespaces, classes, traits, interfaces and enums with their members, functions,
// methods, properties, constants, use imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Declared ahead because walk calls php_type_symbol and php_namespace, and both call walk again
// for their bodies.
void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth);

// Semicolons go first and white space second, so "public $a ;" ends up without the space that
// stood before the semicolon.
std::string semicolon_free(TSNode n, std::string_view src) {
  return std::string(trim(strip_trailing_semicolons(text_of(n, src))));
}

// The path is the full statement, keyword and semicolon included, as in "use Lib\Tool;", and no
// alias is split off.
CodeImport use_import(TSNode n, std::string_view src) {
  return make_import(n, std::string(trim(text_of(n, src))));
}

// The body is walked first with this type's name as parent, and the members found are then
// attached as children. A node without a declaration_list child, such as an enum, gets its first
// line as signature and no children.
void php_type_symbol(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols,
                     Parent parent, int depth) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  std::string signature;
  Symbols members;
  if (auto body = first_child_of_kind(n, "declaration_list")) {
    signature = trim(prefix_text(n, *body, src));
    // Collects the imports met in the body and is then discarded, so a type body adds none to the
    // caller's list.
    Imports dropped;
    walk(*body, src, members, dropped, name, depth + 1);
  } else {
    signature = trim(first_line(text_of(n, src)));
  }
  // The name may be moved only now, since the walk above used it as the members' parent.
  CodeSymbol s = make_symbol(n, std::move(name), std::move(signature), k, doc_comment_of(n, src),
                             parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// The kind stays Function even with a parent: a function in namespace App is listed under it but
// is no method.
void php_function_symbol(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  auto name = field(n, "name");
  if (!name) return;
  symbols.push_back(make_symbol(n, node_text(*name, src), signature_before_field(n, "body", src),
                                SymbolKind::Function, doc_comment_of(n, src), parent));
}

// One declaration can hold several constants. Each gets its own symbol and span, while the
// signature and doc come from the whole declaration: "const X = 1, Y = 2;" gives X and Y, both
// with the signature "const X = 1, Y = 2".
void php_const_elements(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  std::string signature = semicolon_free(n, src);
  for_each_child(n, [&](TSNode e) {
    if (!is_kind(e, "const_element")) return;
    // This grammar gives the constant's name as a child of kind "name", not in a field.
    std::optional<TSNode> name = field(e, "name");
    if (!name) name = first_child_of_kind(e, "name");
    if (!name) return;
    symbols.push_back(make_symbol(e, node_text(*name, src), signature, SymbolKind::Constant,
                                  doc_comment_of(n, src), parent));
  });
}

// Type-like declarations that a statement-form namespace collects from its following siblings.
bool type_kind(std::string_view k, SymbolKind& out) {
  // out is written only on a match, so callers may read their kind variable only after a true
  // result.
  if (k == "class_declaration") out = SymbolKind::Class;
  else if (k == "trait_declaration") out = SymbolKind::Trait;
  else if (k == "interface_declaration") out = SymbolKind::Interface;
  else if (k == "enum_declaration") out = SymbolKind::Enum;
  else return false;
  return true;
}

// Handles both namespace forms. With braces the members are children of the block. In the
// statement form "namespace App;" they are siblings that follow, up to the next namespace or the
// end. The caller's walk visits those siblings too, so a class or import there is recorded once
// here and once by the walk.
void php_namespace(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                   int depth) {
  auto name_node = field(n, "name");
  std::string name = name_node ? node_text(*name_node, src) : std::string("(anonymous)");
  Symbols members;
  if (auto block = first_child_of_kind(n, "compound_statement")) {
    // The caller's import list is passed on, so use statements inside the block end up in the same
    // list as all others.
    walk(*block, src, members, imports, name, depth + 1);
  } else {
    for (TSNode s = ts_node_next_sibling(n); !ts_node_is_null(s); s = ts_node_next_sibling(s)) {
      std::string_view k = kind(s);
      // The next namespace statement collects its own siblings, so going on would file them under
      // both names.
      if (k == "namespace_definition") break;
      SymbolKind tk;
      if (type_kind(k, tk)) {
        php_type_symbol(s, src, tk, members, name, depth + 1);
      } else if (k == "const_declaration") {
        php_const_elements(s, src, members, name);
      } else if (k == "function_definition") {
        php_function_symbol(s, src, members, name);
      } else if (k == "namespace_use_declaration") {
        imports.push_back(use_import(s, src));
      }
    }
  }
  CodeSymbol s = make_symbol(n, name, "namespace " + name, SymbolKind::Module,
                             doc_comment_of(n, src), std::nullopt);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// Dispatches on the kind of each child; kinds without a branch are skipped together with what they
// contain. Results are appended in source order.
void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth) {
  // Bounds the recursion on deeply nested input. What lies deeper is left out without an error.
  if (depth > kMaxNesting) return;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    SymbolKind tk;
    if (k == "program" || k == "declaration_list") {
      // These kinds only wrap other nodes, so the parent is handed through unchanged.
      walk(c, src, symbols, imports, parent, depth + 1);
    } else if (type_kind(k, tk)) {
      php_type_symbol(c, src, tk, symbols, parent, depth);
    } else if (k == "function_definition") {
      php_function_symbol(c, src, symbols, parent);
    } else if (k == "method_declaration") {
      auto name = field(c, "name");
      if (!name) return;
      auto body = field(c, "body");
      // Abstract and interface methods have no body to cut at, so the declaration minus its
      // semicolon serves: "abstract public function g()".
      std::string signature = body ? std::string(trim(prefix_text(c, *body, src)))
                                   : semicolon_free(c, src);
      symbols.push_back(make_symbol(c, node_text(*name, src), std::move(signature),
                                    parent ? SymbolKind::Method : SymbolKind::Function,
                                    doc_comment_of(c, src), parent));
    } else if (k == "property_declaration") {
      std::string signature = semicolon_free(c, src);
      for_each_child(c, [&](TSNode e) {
        if (!is_kind(e, "property_element")) return;
        auto name = field(e, "name");
        if (!name) return;
        std::string_view text = text_of(*name, src);
        // Text that is not valid UTF-8 reads as empty, and a symbol without a name is not
        // recorded.
        if (text.empty()) return;
        // The span is that of the whole declaration, unlike constants, so $a and $b from one line
        // share the same span.
        symbols.push_back(make_symbol(c, std::string(text), signature, SymbolKind::Constant,
                                      doc_comment_of(c, src), parent));
      });
    } else if (k == "const_declaration") {
      php_const_elements(c, src, symbols, parent);
    } else if (k == "namespace_definition") {
      php_namespace(c, src, symbols, imports, depth);
    } else if (k == "namespace_use_declaration") {
      imports.push_back(use_import(c, src));
    }
  });
}

}  // namespace

void walk_php(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent) {
  walk(n, src, symbols, imports, parent, 0);
}

}  // namespace vek::ast
