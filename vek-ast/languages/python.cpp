// Python: classes with their methods, functions, upper-case module constants, imports.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// A leading string literal of the body, else the "## " comments above the definition.
std::optional<std::string> python_docstring(TSNode n, std::string_view src) {
  // A definition without a body, or with an empty one, gets no doc at all; the comments above are
  // not consulted.
  auto body = field(n, "body");
  if (!body) return std::nullopt;
  TSNode first = ts_node_child(*body, 0);
  if (ts_node_is_null(first)) return std::nullopt;
  if (is_kind(first, "expression_statement")) {
    TSNode expr = ts_node_child(first, 0);
    if (ts_node_is_null(expr)) return std::nullopt;
    // The literal is kept as written, with its quotes and any prefix.
    if (is_kind(expr, "string")) return node_text(expr, src);
  }
  return doc_comment_of(n, src);
}

// Shared by free functions and methods; the caller's parent decides which kind results.
std::optional<CodeSymbol> python_function_symbol(TSNode n, std::string_view src, Parent parent) {
  auto name = field(n, "name");
  if (!name) return std::nullopt;
  std::string signature = signature_before_field(n, "body", src);
  TSNode prev = ts_node_prev_sibling(n);
  // Only the nearest decorator joins the signature, as its own line: under "@first" and "@second"
  // the result starts with "@second".
  if (!ts_node_is_null(prev) && is_kind(prev, "decorator")) {
    signature = std::string(text_of(prev, src)) + "\n" + signature;
  }
  return make_symbol(n, node_text(*name, src), std::move(signature),
                     parent ? SymbolKind::Method : SymbolKind::Function,
                     python_docstring(n, src), parent);
}

// Collects methods from the direct children of the body, plain or decorated. Nested classes and
// functions inside other statements are not followed.
std::optional<CodeSymbol> python_class_symbol(TSNode n, std::string_view src) {
  auto name_node = field(n, "name");
  if (!name_node) return std::nullopt;
  std::string name = node_text(*name_node, src);
  std::vector<CodeSymbol> members;
  auto add_method = [&](TSNode f) {
    if (auto m = python_function_symbol(f, src, name)) members.push_back(std::move(*m));
  };
  if (auto body = field(n, "body")) {
    for_each_child(*body, [&](TSNode c) {
      if (is_kind(c, "function_definition")) {
        add_method(c);
      } else if (is_kind(c, "decorated_definition")) {
        // The wrapper node holds the decorators and the definition side by side. Passing the inner
        // definition lets python_function_symbol find the decorator as its previous sibling.
        for_each_child(c, [&](TSNode d) {
          if (is_kind(d, "function_definition")) add_method(d);
        });
      }
    });
  }
  // The name is moved here because add_method needed it as the parent until now.
  CodeSymbol cls = make_symbol(n, std::move(name), signature_before_field(n, "body", src),
                               SymbolKind::Class, python_docstring(n, src), std::nullopt);
  cls.children = std::move(members);
  return cls;
}

void push(std::vector<CodeSymbol>& out, std::optional<CodeSymbol> s) {
  if (s) out.push_back(std::move(*s));
}

}  // namespace

// Looks only at direct children of the root, opening up decorated definitions and expression
// statements. A function or constant inside an if or try block is therefore not recorded.
Extracted extract_python(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "class_definition") {
      push(out.symbols, python_class_symbol(n, src));
    } else if (k == "function_definition") {
      push(out.symbols, python_function_symbol(n, src, std::nullopt));
    } else if (k == "decorated_definition") {
      for_each_child(n, [&](TSNode d) {
        if (is_kind(d, "function_definition")) {
          push(out.symbols, python_function_symbol(d, src, std::nullopt));
        } else if (is_kind(d, "class_definition")) {
          push(out.symbols, python_class_symbol(d, src));
        }
      });
    } else if (k == "expression_statement") {
      for_each_child(n, [&](TSNode a) {
        if (!is_kind(a, "assignment")) return;
        // Annotated assignments have the same kind, so "TIMEOUT: int = 5" is covered. In "A = B =
        // 3" only the outer assignment is a direct child, so just A is recorded.
        auto left = field(a, "left");
        if (!left) return;
        std::string_view name = text_of(*left, src);
        // The emptiness test is needed because is_constant_name accepts an empty name, which is
        // also how invalid UTF-8 reads.
        if (name.empty() || !is_constant_name(name)) return;
        out.symbols.push_back(make_symbol(a, std::string(name), node_text(a, src),
                                          SymbolKind::Constant, std::nullopt, std::nullopt));
      });
    } else if (k == "import_statement" || k == "import_from_statement") {
      // The whole statement serves as the path, so "import os, sys" is one import and not two.
      out.imports.push_back(make_import(n, node_text(n, src)));
    }
  });
  return out;
}

}  // namespace vek::ast
