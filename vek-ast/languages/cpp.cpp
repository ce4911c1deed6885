// C++: classes with their members, namespaces with their contents, templates looked through,
// functions, named structs and enums, typedefs, object-like macros, top-level includes.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// The name a declarator chain declares; a typedef also accepts a bare type identifier.
std::optional<std::string> cpp_declarator_name(TSNode n, std::string_view src, bool type_names,
                                               int depth = 0) {
  // The depth limit bounds recursion on nested declarators. type_names is true for typedefs, where
  // the declared name is itself a type_identifier, as in typedef struct node *node_ptr.
  if (depth > kMaxNesting) return std::nullopt;
  std::string_view k = kind(n);
  if (k == "identifier" || k == "operator_name" || k == "destructor_name" ||
      k == "field_identifier" || k == "qualified_identifier" ||
      (type_names && k == "type_identifier")) {
    return node_text(n, src);
  }
  auto inner = field(n, "declarator");
  if (k == "pointer_declarator" || k == "function_declarator" || k == "reference_declarator" ||
      k == "parenthesized_declarator") {
    // A wrapper with an inner declarator returns that result even when it is empty; other kinds go
    // on to try their "name" field.
    if (inner) return cpp_declarator_name(*inner, src, type_names, depth + 1);
  } else if (inner) {
    if (auto name = cpp_declarator_name(*inner, src, type_names, depth + 1)) return name;
  }
  if (auto name = field(n, "name")) return node_text(*name, src);
  return std::nullopt;
}

// Used for declarations, which have no body to cut at. virtual double area() const = 0; loses its
// semicolon and keeps the = 0.
std::string semicolon_free(TSNode n, std::string_view src) {
  return std::string(trim(strip_trailing_semicolons(text_of(n, src))));
}

// Structs and enums are recorded as one flat symbol whose signature is the full text, body
// included. Their members do not become children, unlike those of a class.
void named_type(TSNode n, std::string_view src, SymbolKind k, Symbols& out) {
  auto name = field(n, "name");
  if (!name) return;
  std::string text = node_text(*name, src);
  if (text.empty()) return;
  out.push_back(make_symbol(n, std::move(text), node_text(n, src), k, doc_comment_of(n, src),
                            std::nullopt));
}

// A parent turns the function into a Method. A definition such as void Shape::move(int dx) written
// outside the class has no parent, so it is a Function with the qualified name Shape::move.
std::optional<CodeSymbol> cpp_function_symbol(TSNode n, std::string_view src, Parent parent) {
  auto decl = field(n, "declarator");
  if (!decl) return std::nullopt;
  auto name = cpp_declarator_name(*decl, src, false);
  if (!name) return std::nullopt;
  return make_symbol(n, std::move(*name), signature_before_field(n, "body", src),
                     parent ? SymbolKind::Method : SymbolKind::Function, doc_comment_of(n, src),
                     parent);
}

// Declared early because templates and namespaces call back into this visitor, which in turn calls
// them.
void visit_cpp_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                    Parent parent, int depth);

void visit_cpp_template(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                        Parent parent, int depth) {
  for_each_child(n, [&](TSNode c) {
    // Everything but the parameter list is visited as if it stood alone. The symbol's span,
    // signature and doc lookup therefore start at the inner declaration, so template <typename T>
    // is not part of the signature.
    if (!is_kind(c, "template_parameter_list")) {
      visit_cpp_node(c, src, symbols, imports, parent, depth + 1);
    }
  });
}

void cpp_class_symbol(TSNode n, std::string_view src, Symbols& out, int depth) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  if (name.empty()) return;
  Symbols members;
  if (auto body = field(n, "body")) {
    for_each_child(*body, [&](TSNode m) {
      std::string_view k = kind(m);
      if (k == "declaration" || k == "field_declaration") {
        std::optional<TSNode> decl = field(m, "declarator");
        // Some members carry their declarator as an unlabelled child. The first child of an
        // accepted kind is used, and a member with none, such as class Nested {}, is skipped.
        if (!decl) {
          for_each_child(m, [&](TSNode c) {
            if (!is_kind(c, "function_declarator") && !is_kind(c, "identifier") &&
                !is_kind(c, "field_identifier")) {
              return true;
            }
            decl = c;
            return false;
          });
        }
        if (!decl) return;
        auto member_name = cpp_declarator_name(*decl, src, false);
        if (!member_name) return;
        // The outermost declarator picks the kind: Shape() is a Method, while int id and int
        // *next() are recorded as Constant.
        SymbolKind mk =
            is_kind(*decl, "function_declarator") ? SymbolKind::Method : SymbolKind::Constant;
        members.push_back(make_symbol(m, std::move(*member_name), semicolon_free(m, src), mk,
                                      doc_comment_of(m, src), name));
      } else if (k == "function_definition") {
        if (auto f = cpp_function_symbol(m, src, name)) members.push_back(std::move(*f));
      } else if (k == "template_declaration") {
        // The visitor needs an import list, but a template member's imports are thrown away.
        // Passing name as parent makes put in template <typename U> void put(U u) a Method of its
        // class.
        Imports scratch;
        visit_cpp_template(m, src, members, scratch, name, depth + 1);
      }
    });
  }
  // This moves name away, so the members, which receive it as their parent, must be collected
  // before this point.
  CodeSymbol cls = make_symbol(n, std::move(name), signature_before_field(n, "body", src),
                               SymbolKind::Class, doc_comment_of(n, src), std::nullopt);
  cls.children = std::move(members);
  out.push_back(std::move(cls));
}

void cpp_namespace(TSNode n, std::string_view src, Symbols& out, int depth) {
  auto name_node = field(n, "name");
  std::string name = name_node ? node_text(*name_node, src) : std::string("(anonymous)");
  std::optional<TSNode> body = field(n, "body");
  // If the body is not labelled as a field, the declaration_list child is looked up by kind.
  if (!body) body = first_child_of_kind(n, "declaration_list");
  Symbols members;
  if (body) {
    Imports dropped;  // includes inside a namespace are not reported
    for_each_child(*body, [&](TSNode c) {
      // No parent is passed, so functions in a namespace stay Functions. Their place is shown by
      // being children of the Module symbol.
      visit_cpp_node(c, src, members, dropped, std::nullopt, depth + 1);
    });
  }
  // name is used twice in this call and argument order is unspecified, so it is copied and not
  // moved.
  CodeSymbol ns = make_symbol(n, name, "namespace " + name, SymbolKind::Module,
                              doc_comment_of(n, src), std::nullopt);
  ns.children = std::move(members);
  out.push_back(std::move(ns));
}

void visit_cpp_node(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                    Parent parent, int depth) {
  // Templates and namespaces raise depth by one per level, which keeps their recursion bounded.
  // Anything nested deeper is silently left out.
  if (depth > kMaxNesting) return;
  std::string_view k = kind(n);
  if (k == "declaration") {
    // Types defined in the declaration are reported before its function, if it has one. Both can
    // come from a single node.
    for_each_child(n, [&](TSNode c) {
      std::string_view ck = kind(c);
      if (ck == "enum_specifier") named_type(c, src, SymbolKind::Enum, symbols);
      if (ck == "struct_specifier") named_type(c, src, SymbolKind::Struct, symbols);
      if (ck == "class_specifier") cpp_class_symbol(c, src, symbols, depth);
    });
    auto decl = field(n, "declarator");
    // Variables stop here, as does int *next2(); because its outermost declarator is a pointer.
    if (!decl || !is_kind(*decl, "function_declarator")) return;
    auto name = cpp_declarator_name(*decl, src, false);
    if (!name) return;
    symbols.push_back(make_symbol(n, std::move(*name), semicolon_free(n, src),
                                  parent ? SymbolKind::Method : SymbolKind::Function,
                                  doc_comment_of(n, src), parent));
  } else if (k == "preproc_def") {
    auto name = field(n, "name");
    // A macro with a parameter list is not treated as a constant.
    if (!name || first_child_of_kind(n, "preproc_params")) return;
    symbols.push_back(make_symbol(n, node_text(*name, src), node_text(n, src),
                                  SymbolKind::Constant, doc_comment_of(n, src), std::nullopt));
  } else if (k == "enum_specifier") {
    named_type(n, src, SymbolKind::Enum, symbols);
  } else if (k == "class_specifier") {
    cpp_class_symbol(n, src, symbols, depth);
  } else if (k == "type_definition") {
    auto decl = field(n, "declarator");
    if (!decl) return;
    // Passing true lets the search accept the new type's name; with false, node_ptr would not be
    // found.
    auto name = cpp_declarator_name(*decl, src, true);
    if (!name) return;
    symbols.push_back(make_symbol(n, std::move(*name), node_text(n, src), SymbolKind::TypeAlias,
                                  doc_comment_of(n, src), std::nullopt));
  } else if (k == "preproc_include") {
    auto path = field(n, "path");
    imports.push_back(make_import(n, node_text(path ? *path : n, src)));
  } else if (k == "struct_specifier") {
    named_type(n, src, SymbolKind::Struct, symbols);
  } else if (k == "function_definition") {
    if (auto f = cpp_function_symbol(n, src, parent)) symbols.push_back(std::move(*f));
  } else if (k == "namespace_definition") {
    cpp_namespace(n, src, symbols, depth);
  } else if (k == "template_declaration") {
    visit_cpp_template(n, src, symbols, imports, parent, depth);
  }
}

}  // namespace

Extracted extract_cpp(const TSTree* tree, std::string_view src) {
  Extracted out;
  // Each top-level node starts at depth 0 with no parent. Kinds without a branch in the visitor,
  // such as extern "C" blocks and using aliases, produce nothing.
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    visit_cpp_node(n, src, out.symbols, out.imports, std::nullopt, 0);
  });
  return out;
}

}  // namespace vek::ast
