// Swift: classes, structs, enums and protocols with their members, functions, properties,
// type aliases, imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Looks at direct children only and returns nothing when none has the kind; callers then skip the
// declaration.
std::optional<std::string> first_child_text_of_kind(TSNode n, std::string_view k,
                                                    std::string_view src) {
  if (auto c = first_child_of_kind(n, k)) return node_text(*c, src);
  return std::nullopt;
}

// The name is the first identifier directly under the node. The signature stops before the body; a
// protocol requirement has none, so its whole text is used. Having a parent turns a Function into
// a Method.
std::optional<CodeSymbol> swift_function_symbol(TSNode n, std::string_view src, Parent parent) {
  auto name = first_child_text_of_kind(n, "simple_identifier", src);
  if (!name) return std::nullopt;
  auto body = first_child_of_kind(n, "function_body");
  std::string signature(trim(body ? prefix_text(n, *body, src) : text_of(n, src)));
  return make_symbol(n, std::move(*name), std::move(signature),
                     parent ? SymbolKind::Method : SymbolKind::Function, doc_comment_of(n, src),
                     parent);
}

// Descends through nested patterns to the first identifier. `let a = 1, b = 2` thus gives one
// property, `a`.
std::optional<std::string> swift_property_name(TSNode n, std::string_view src, int depth = 0) {
  if (depth > kMaxNesting) return std::nullopt;
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    if (k == "simple_identifier") {
      found = node_text(c, src);
    } else if (k == "pattern" || k == "directly_assignable_expression") {
      found = swift_property_name(c, src, depth + 1);
    }
    // Ends the scan once a name is found; a pattern that held none lets it go on to the next
    // child.
    return !found;
  });
  return found;
}

// Declared ahead because type_symbol and walk call each other for nested types.
void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth);

// A declared type: kind, name, signature before its body, members walked with it as parent.
void type_symbol(TSNode n, std::string_view src, SymbolKind k, std::optional<TSNode> body,
                 Symbols& symbols, Parent parent, int depth) {
  // Without a type_identifier directly under the node, the declaration is dropped together with
  // its members.
  auto name = first_child_text_of_kind(n, "type_identifier", src);
  if (!name) return;
  std::string signature(trim(body ? prefix_text(n, *body, src) : first_line(text_of(n, src))));
  Symbols members;
  if (body) {
    // Takes any imports met inside the body and is discarded with them.
    Imports scratch;
    // Has to come before the name is moved into the symbol below, as the members are given it as
    // parent.
    walk(*body, src, members, scratch, *name, depth + 1);
  }
  CodeSymbol s = make_symbol(n, std::move(*name), std::move(signature), k,
                             doc_comment_of(n, src), parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth) {
  // Both nested bodies and nested types add to depth, so this bounds the recursion on deeply
  // nested source.
  if (depth > kMaxNesting) return;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    // These nodes are only wrappers: their children are read as if they stood here, with the same
    // parent.
    if (k == "class_body" || k == "source_file" || k == "protocol_body" ||
        k == "enum_class_body") {
      walk(c, src, symbols, imports, parent, depth + 1);
    } else if (k == "class_declaration") {
      // Structs and enums arrive as class_declaration too, so the keyword among the children
      // decides the kind. Class remains if none of the three is found.
      SymbolKind declared = SymbolKind::Class;
      for_each_child(c, [&](TSNode t) {
        std::string_view tk = kind(t);
        if (tk == "class") declared = SymbolKind::Class;
        else if (tk == "struct") declared = SymbolKind::Struct;
        else if (tk == "enum") declared = SymbolKind::Enum;
        else return true;
        // Stops at the first keyword so that a later child cannot change the kind.
        return false;
      });
      std::optional<TSNode> body = first_child_of_kind(c, "class_body");
      // Enums keep their members in a different body kind. With neither body present, type_symbol
      // takes the first line as signature.
      if (!body) body = first_child_of_kind(c, "enum_class_body");
      type_symbol(c, src, declared, body, symbols, parent, depth);
    } else if (k == "import_declaration") {
      std::string_view path = trim(text_of(c, src));
      // Drops the six letters of `import`, so `import struct Geometry.Point` keeps `struct
      // Geometry.Point`. Text that starts otherwise, for instance with an attribute, stays whole.
      if (path.size() >= 6 && path.starts_with("import")) path = trim(path.substr(6));
      imports.push_back(make_import(c, std::string(path)));
    } else if (k == "function_declaration" || k == "protocol_function_declaration") {
      if (auto f = swift_function_symbol(c, src, parent)) symbols.push_back(std::move(*f));
    } else if (k == "protocol_declaration") {
      type_symbol(c, src, SymbolKind::Interface, first_child_of_kind(c, "protocol_body"),
                  symbols, parent, depth);
    } else if (k == "property_declaration") {
      auto name = swift_property_name(c, src);
      if (!name) return;
      // The first line alone serves as signature, so a computed property ends in its opening
      // brace, as in `var total: Int {`.
      symbols.push_back(make_symbol(c, std::move(*name),
                                    std::string(trim(first_line(text_of(c, src)))),
                                    SymbolKind::Constant, doc_comment_of(c, src), parent));
    } else if (k == "typealias_declaration") {
      auto name = first_child_text_of_kind(c, "type_identifier", src);
      if (!name) return;
      symbols.push_back(make_symbol(c, std::move(*name), std::string(trim(text_of(c, src))),
                                    SymbolKind::TypeAlias, doc_comment_of(c, src), parent));
    }
  });
}

}  // namespace

// Reports what lies under n, with the given parent applied to the outermost symbols.
void walk_swift(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                Parent parent) {
  walk(n, src, symbols, imports, parent, 0);
}

}  // namespace vek::ast
