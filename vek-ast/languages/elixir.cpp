// Elixir: modules with the functions, macros and structs they define, functions outside
// modules, and use, alias, import and require directives. Definitions are ordinary calls in
// this grammar, so they are recognised by the call's keyword.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

using Symbols = std::vector<CodeSymbol>;
using Imports = std::vector<CodeImport>;

// Applied to call keywords, to node kinds and to the text of child nodes alike, so the four words
// are kept in one place.
bool is_definition_kind(std::string_view k) {
  return k == "def" || k == "defp" || k == "defmacro" || k == "defmacrop";
}

// Leading white space would give an empty word, so callers pass text that is already trimmed.
std::string_view first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' &&
         s[i] != '\f' && s[i] != '\v') {
    ++i;
  }
  return trim(s.substr(0, i));
}

std::string_view ttext(TSNode n, std::string_view src) { return trim(text_of(n, src)); }

// These three functions recurse into one another: a call may hold a module, whose body holds
// further calls.
void elixir_visit(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                  Parent parent, int depth);
void elixir_call(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                 Parent parent, int depth);
void elixir_module_body(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                        std::string_view parent, int depth);

// Tries three sources in turn: the call's arguments, the children behind the keyword, and finally
// the raw text. For `def add(a, b), do: a + b` the argument `add(a, b)` is itself a call and its
// target gives "add"; for `def inner_fun, do: :ok` the plain identifier does.
std::optional<std::string> elixir_def_name(TSNode n, std::string_view src, std::string_view text) {
  std::optional<std::string> found;
  if (auto args = first_child_of_kind(n, "arguments")) {
    for_each_child(*args, [&](TSNode c) {
      std::string_view k = kind(c);
      if (k == "identifier") {
        std::string_view t = ttext(c, src);
        if (!t.empty()) found = std::string(t);
      } else if (k == "call") {
        std::string_view t;
        if (auto target = field(c, "target")) t = ttext(*target, src);
        // Without a usable target the call's first child stands in, unless it is just the opening
        // parenthesis.
        if (t.empty() && ts_node_child_count(c) > 0) {
          std::string_view first = ttext(ts_node_child(c, 0), src);
          if (first != "(") t = first;
        }
        if (!t.empty()) found = std::string(t);
      }
      // Stops at the first name, so later arguments such as the `do:` part cannot replace it.
      return !found;
    });
    if (found) return found;
  }
  bool after_keyword = false;
  for_each_child(n, [&](TSNode c) {
    if (after_keyword && (is_kind(c, "call") || is_kind(c, "identifier"))) {
      std::string_view t;
      if (auto target = field(c, "target")) {
        t = ttext(*target, src);
      } else {
        std::string_view whole = text_of(c, src);
        t = trim(whole.substr(0, std::min(whole.find('('), whole.size())));
      }
      if (!t.empty()) {
        found = std::string(t);
        return false;
      }
    }
    // Set after the check above, so the keyword itself, also an identifier, is not taken for the
    // name.
    if (is_definition_kind(ttext(c, src))) after_keyword = true;
    return true;
  });
  if (found) return found;
  std::string_view t = trim(text);
  // Each prefix ends in a blank, so "def " does not match `defp x` and the order of the list does
  // not matter. `defp check(x) when x > 0 do` leaves "check(x) when ..." and is cut at the
  // parenthesis to "check".
  for (std::string_view prefix : {"defmacrop ", "defmacro ", "defp ", "def "}) {
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = t.substr(prefix.size());
    size_t end = rest.find_first_of(" \n(,");
    // The name needs a delimiter behind it; one that runs to the end of the text yields no name.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(rest.substr(0, end));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// Functions and macros, public or private, inside a module or not, all become Function. Only the
// first line of the definition is the signature, and a definition without a name is dropped.
void elixir_function_symbol(TSNode n, std::string_view src, Symbols& symbols, Parent parent) {
  std::string_view text = text_of(n, src);
  auto name = elixir_def_name(n, src, text);
  if (!name) return;
  symbols.push_back(make_symbol(n, std::move(*name), std::string(first_line(text)),
                                SymbolKind::Function, doc_comment_of(n, src), parent));
}

// Looks in the arguments, then among the children behind "defmodule", then in the raw text. It
// returns "?" when all three fail, so a module keeps its symbol and its members even without a
// readable name.
std::string module_name(TSNode n, std::string_view src) {
  std::optional<std::string> name;
  if (auto args = first_child_of_kind(n, "arguments")) {
    for_each_child(*args, [&](TSNode c) {
      std::string_view k = kind(c);
      if (k != "dot" && k != "identifier" && k != "alias") return true;
      std::string_view t = ttext(c, src);
      if (t.empty() || t == "do") return true;
      name = std::string(t);
      return false;
    });
    if (name) return *name;
  }
  bool after_keyword = false;
  for_each_child(n, [&](TSNode c) {
    std::string_view t = ttext(c, src);
    // The do_block is passed over because its text is the module's body, not a name.
    if (after_keyword && !is_kind(c, "do_block") && !t.empty() && t != "do") {
      name = std::string(first_word(t));
      return false;
    }
    if (t == "defmodule") after_keyword = true;
    return true;
  });
  if (name) return *name;
  std::string_view text = text_of(n, src);
  if (text.starts_with("defmodule ")) {
    // 10 is the length of "defmodule " with its blank.
    std::string_view rest = text.substr(10);
    size_t end = rest.find_first_of(" \n");
    if (end != std::string_view::npos) {
      std::string_view cut = trim(rest.substr(0, end));
      if (!cut.empty()) return std::string(cut);
    }
  }
  return "?";
}

// Members are collected in their own list and become children, while imports found inside move up
// to the caller's list, so a nested module's directives end up at file level. The symbol itself
// gets no parent, even for a module within a module.
void elixir_module(TSNode n, std::string_view src, Symbols& symbols, Imports& imports, int depth) {
  std::string name = module_name(n, src);
  Symbols members;
  Imports fresh;
  // The body walk holds a view of the name as parent, so the name is moved into the symbol only
  // afterwards.
  elixir_module_body(n, src, members, fresh, name, depth + 1);
  for (auto& i : fresh) imports.push_back(std::move(i));
  CodeSymbol s = make_symbol(n, std::move(name), std::string(first_line(text_of(n, src))),
                             SymbolKind::Module, doc_comment_of(n, src), std::nullopt);
  s.children = std::move(members);
  symbols.push_back(std::move(s));
}

// The first argument of a suitable kind is taken whole, so `alias Shop.{Cart, Item}` gives
// "Shop.{Cart, Item}" as one path and `alias Foo.Bar, as: B` gives "Foo.Bar" without the new name.
std::string import_path(TSNode call, std::string_view src) {
  if (auto args = first_child_of_kind(call, "arguments")) {
    std::optional<std::string> path;
    for_each_child(*args, [&](TSNode c) {
      std::string_view k = kind(c);
      if (k != "dot" && k != "atom" && k != "alias" && k != "identifier") return true;
      std::string_view t = ttext(c, src);
      if (t.empty()) return true;
      path = std::string(t);
      return false;
    });
    if (path) return *path;
  }
  std::string_view t = ttext(call, src);
  for (std::string_view prefix : {"use ", "import ", "alias ", "require "}) {
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = t.substr(prefix.size());
    // Cutting at the first comma or line feed drops options; when neither occurs, the min falls
    // back to the full length.
    return std::string(trim(rest.substr(0, std::min(rest.find_first_of(",\n"), rest.size()))));
  }
  return std::string(t);
}

// The word a call starts with: its target, else an atom or identifier first child, else the
// first word of its text.
std::optional<std::string_view> call_keyword(TSNode n, std::string_view src) {
  if (auto target = field(n, "target")) {
    std::string_view t = ttext(*target, src);
    if (!t.empty()) return t;
  }
  if (ts_node_child_count(n) > 0) {
    TSNode first = ts_node_child(n, 0);
    std::string_view k = kind(first);
    if (k == "atom" || k == "identifier" || k == "special_identifier") {
      std::string_view t = ttext(first, src);
      if (!t.empty()) return t;
    }
  }
  std::string_view w = first_word(ttext(n, src));
  if (w.empty()) return std::nullopt;
  return w;
}

// A recognised keyword is handled and ends the visit, so definitions inside a function's body are
// not reported. Other calls, such as `if true do ... end`, are searched further with the same
// parent, which is how a definition inside them is found.
void elixir_call(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                 Parent parent, int depth) {
  if (depth > kMaxNesting) return;
  if (auto keyword = call_keyword(n, src)) {
    std::string_view k = *keyword;
    if (is_definition_kind(k)) {
      elixir_function_symbol(n, src, symbols, parent);
      return;
    }
    if (k == "defmodule") {
      elixir_module(n, src, symbols, imports, depth);
      return;
    }
    if (k == "defstruct") {
      // A struct has no name of its own and takes the enclosing module's, which is also its
      // parent. Outside a module nothing is recorded.
      if (parent) {
        symbols.push_back(make_symbol(n, std::string(*parent),
                                      std::string(first_line(text_of(n, src))), SymbolKind::Struct,
                                      doc_comment_of(n, src), parent));
      }
      return;
    }
    if (k == "use" || k == "alias" || k == "import" || k == "require") {
      imports.push_back(make_import(n, import_path(n, src)));
      return;
    }
  }
  for_each_child(n, [&](TSNode c) {
    std::string_view ck = kind(c);
    if (ck == "call" || ck == "do_block" || ck == "arguments") {
      elixir_visit(c, src, symbols, imports, parent, depth + 1);
    }
  });
}

// Besides calls, definition keywords are accepted as node kinds. Any other node is only a wrapper,
// and its children are visited one level deeper.
void elixir_visit(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                  Parent parent, int depth) {
  if (depth > kMaxNesting) return;
  std::string_view k = kind(n);
  if (k == "call") {
    elixir_call(n, src, symbols, imports, parent, depth);
  } else if (is_definition_kind(k)) {
    elixir_function_symbol(n, src, symbols, parent);
  } else if (k == "defmodule") {
    elixir_module(n, src, symbols, imports, depth);
  } else {
    for_each_child(n, [&](TSNode c) {
      elixir_visit(c, src, symbols, imports, parent, depth + 1);
    });
  }
}

// Walks the children of the node, not the node itself. elixir_module passes the defmodule node
// here, and handing that same node back to elixir_call would start the module over again.
void elixir_module_body(TSNode n, std::string_view src, Symbols& symbols, Imports& imports,
                        std::string_view parent, int depth) {
  if (depth > kMaxNesting) return;
  for_each_child(n, [&](TSNode c) {
    std::string_view k = kind(c);
    if (k == "do" || k == "body" || k == "do_block" || k == "arguments" || k == "stab_clause") {
      elixir_module_body(c, src, symbols, imports, parent, depth + 1);
    } else if (k == "call") {
      elixir_call(c, src, symbols, imports, parent, depth + 1);
    } else if (is_definition_kind(k)) {
      elixir_function_symbol(c, src, symbols, parent);
    } else {
      // Other nodes are searched one level down, and only through calls and blocks.
      for_each_child(c, [&](TSNode g) {
        std::string_view gk = kind(g);
        if (gk == "call" || gk == "do_block" || gk == "body") {
          elixir_module_body(g, src, symbols, imports, parent, depth + 1);
        }
      });
    }
  });
}

}  // namespace

// Each child of the root starts at depth 0 without a parent; the visits append to the same two
// lists, which keeps source order.
Extracted extract_elixir(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    elixir_visit(n, src, out.symbols, out.imports, std::nullopt, 0);
  });
  return out;
}

}  // namespace vek::ast
