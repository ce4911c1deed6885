// Lua: top-level function declarations (split at "." and ":"), local declarations, global
// assignments, and require calls.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view without_prefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Tries three sources in turn: the name field, then the first usable child, then the raw text up
// to the opening parenthesis. Dotted and colon names are returned whole; function_declaration
// splits them.
std::optional<std::string> lua_function_name(TSNode n, std::string_view src) {
  if (auto f = field(n, "name")) {
    std::string_view t = text_of(*f, src);
    if (!t.empty()) return std::string(t);
  }
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    if (k == "identifier") {
      std::string_view t = text_of(c, src);
      if (!t.empty() && t != "local" && t != "function") found = std::string(t);
    } else if (k == "dot_index_expression" || k == "method_index_expression") {
      found = node_text(c, src);
    }
    return !found;
  });
  if (found) return found;
  // The prefixes are taken off in the order they are written, so local function f(x) leaves f(x)
  // and then f. Without a parenthesis or a name before it, there is no result.
  std::string_view rest = without_prefix(without_prefix(trim(text_of(n, src)), "local "),
                                         "function ");
  size_t paren = rest.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(rest.substr(0, paren));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// A variable_list child is taken as a whole, so several names declared together can come back as
// one text.
std::optional<std::string> lua_variable_name(TSNode n, std::string_view src) {
  if (auto f = field(n, "name")) {
    std::string_view t = text_of(*f, src);
    if (!t.empty()) return std::string(t);
  }
  std::optional<std::string> found;
  for_each_child(n, [&](TSNode c) {
    if (!is_kind(c, "identifier") && !is_kind(c, "variable_list")) return true;
    std::string_view t = trim(text_of(c, src));
    if (t.empty() || t == "local") return true;
    found = std::string(t);
    return false;
  });
  return found;
}

// Takes the text before the first equals sign: M.x = 5 gives M.x. A declaration without a value
// has no equals sign and gives nullopt.
std::optional<std::string> lua_assigned_name(std::string_view text) {
  std::string_view rest = without_prefix(trim(text), "local ");
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(rest.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Returns what stands between the first quote after the word require and the next quote of the
// same sort, so both quote styles work, with or without parentheses.
std::optional<std::string> lua_require_path(std::string_view text) {
  size_t at = text.find("require");
  if (at == std::string_view::npos) return std::nullopt;
  // The 7 skips the word require itself. In require("a.b") the quotes are found at 8 and 12, and
  // the 3 characters from 9 are a.b.
  size_t open = text.find_first_of("\"'", at + 7);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = text.find(text[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

void function_declaration(TSNode n, std::string_view src, std::vector<CodeSymbol>& out) {
  auto full = lua_function_name(n, src);
  if (!full) return;
  // This view, and the parent and name cut from it, point into the string held by full, which must
  // stay alive until the symbol is made.
  std::string_view f = *full;
  size_t first = f.find_first_of(".:");
  size_t last = f.find_last_of(".:");
  Parent parent;
  std::string_view name = f;
  // Cuts at the first and the last separator: a.b:c gives the parent a and the name c, and the
  // middle part is kept only in the signature. A colon anywhere makes it a Method; M.f is a
  // Function with the parent M.
  if (first != std::string_view::npos) {
    parent = f.substr(0, first);
    name = f.substr(last + 1);
  }
  SymbolKind k = contains(f, ":") ? SymbolKind::Method : SymbolKind::Function;
  out.push_back(make_symbol(n, std::string(name), signature_before_field(n, "body", src), k,
                            doc_comment_of(n, src), parent));
}

}  // namespace

Extracted extract_lua(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "function_declaration") {
      function_declaration(n, src, out.symbols);
    } else if (k == "variable_declaration" || k == "assignment_statement") {
      bool local = k == "variable_declaration";
      std::string_view text = text_of(n, src);
      // A declaration that requires a module becomes an import and returns, so it is not listed as
      // a symbol too. If no quoted path follows the word, it goes on as an ordinary variable.
      if (contains(text, "require")) {
        if (auto path = lua_require_path(text)) {
          std::optional<std::string> alias = local ? lua_variable_name(n, src) : std::nullopt;
          // Global assignments always get their alias here, from the text before the equals sign;
          // local ones only when no name was found in the tree.
          if (!alias) alias = lua_assigned_name(text);
          out.imports.push_back(make_import(n, std::move(*path), std::move(alias)));
          return;
        }
      }
      std::optional<std::string> name = local ? lua_variable_name(n, src) : std::nullopt;
      if (!name) name = lua_assigned_name(text);
      if (!name) return;
      // Function or Constant is decided from the words in the text, not from the value's node. A
      // local declaration must contain both function and end, a global assignment only function.
      bool function = local ? contains(text, "function") && contains(text, "end")
                            : contains(text, "function");
      out.symbols.push_back(make_symbol(n, std::move(*name), std::string(first_line(text)),
                                        function ? SymbolKind::Function : SymbolKind::Constant,
                                        doc_comment_of(n, src), std::nullopt));
    } else if (k == "function_call") {
      std::string_view text = text_of(n, src);
      // Only a statement that itself begins with require counts, so a call that merely has require
      // among its arguments is ignored. The import gets no alias, as nothing is assigned.
      if (!trim(text).starts_with("require")) return;
      if (auto path = lua_require_path(text)) out.imports.push_back(make_import(n, *path));
    }
  });
  return out;
}

}  // namespace vek::ast
