// Ruby: classes and modules with their members, methods, singleton methods, constants, and the
// files the top level loads with require and require_relative.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Declared ahead because container and walk call each other: a class body is walked again to
// collect its members.
void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth);

// Header text of a class or method. With a body it is everything before that body, trimmed.
// Without one, methods ask for the whole node, so `def top; end` stays complete, while classes
// take the first line.
std::string text_before_body(TSNode n, std::string_view src, bool whole_when_bodiless) {
  if (auto body = field(n, "body")) return std::string(trim(prefix_text(n, *body, src)));
  if (whole_when_bodiless) return node_text(n, src);
  return std::string(trim(first_line(text_of(n, src))));
}

// Collects the members into a list of their own, then hangs them under the new symbol. A node
// without a name is dropped along with its members. A module's signature is rebuilt from its name
// alone.
void container(TSNode n, std::string_view src, SymbolKind k, Symbols& symbols, Parent parent,
               int depth) {
  auto name_node = field(n, "name");
  if (!name_node) return;
  std::string name = node_text(*name_node, src);
  std::string signature = k == SymbolKind::Module ? "module " + name
                                                  : text_before_body(n, src, false);
  Symbols members;
  if (auto body = field(n, "body")) {
    // Loads found inside a class or module body land in this list and are discarded, so `require
    // 'hidden'` within a class gives no import.
    Imports dropped;
    // Must run before name is moved into the symbol below, since the members receive it as their
    // parent.
    walk(*body, src, members, dropped, name, depth + 1);
  }
  CodeSymbol s = make_symbol(n, std::move(name), std::move(signature), k, doc_comment_of(n, src),
                             parent);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

void loading_call(TSNode c, std::string_view src, Imports& imports) {
  auto method = field(c, "method");
  if (!method) return;
  std::string_view m = text_of(*method, src);
  if (m != "require" && m != "require_relative") return;
  auto args = field(c, "arguments");
  if (!args) return;
  // The argument text may carry parentheses: `("set")` loses them first, then outer spaces and
  // quotes, leaving `set`.
  std::string_view p = text_of(*args, src);
  while (!p.empty() && p.front() == '(') p.remove_prefix(1);
  while (!p.empty() && p.back() == ')') p.remove_suffix(1);
  p = strip_char(strip_char(trim(p), '"'), '\'');
  imports.push_back(make_import(c, std::string(p)));
}

void walk(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, Parent parent,
          int depth) {
  // Each container adds one to depth. Past the limit a container is still reported, but without
  // members.
  if (depth > kMaxNesting) return;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    if (k == "call") {
      loading_call(c, src, imports);
    } else if (k == "class") {
      container(c, src, SymbolKind::Class, symbols, parent, depth);
    } else if (k == "module") {
      container(c, src, SymbolKind::Module, symbols, parent, depth);
    } else if (k == "method" || k == "singleton_method") {
      auto name = field(c, "name");
      if (!name) return;
      // `def self.x` is a Method even at top level; a plain `def` is a Function only when nothing
      // encloses it.
      SymbolKind mk = k == "singleton_method" || parent ? SymbolKind::Method : SymbolKind::Function;
      symbols.push_back(make_symbol(c, node_text(*name, src), text_before_body(c, src, true), mk,
                                    doc_comment_of(c, src), parent));
    } else if (k == "assignment" || k == "constant_assignment") {
      auto left = field(c, "left");
      if (!left) return;
      std::string_view name = text_of(*left, src);
      // Only names starting with an ASCII capital count as constants: `lower` and `@ivar` are left
      // out, `Scoped::NAME` passes on its S.
      if (name.empty() || name.front() < 'A' || name.front() > 'Z') return;
      symbols.push_back(make_symbol(c, std::string(name), node_text(c, src), SymbolKind::Constant,
                                    doc_comment_of(c, src), parent));
    }
  });
}

}  // namespace

void walk_ruby(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
               Parent parent) {
  walk(n, src, symbols, imports, parent, 0);
}

}  // namespace vek::ast
