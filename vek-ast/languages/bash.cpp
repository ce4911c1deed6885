// Bash: top-level functions and assignments, and the scripts the top level sources.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// The name comes from the grammar's "name" field or, failing that, from the text before the first
// '='. With no '=' the whole node text is taken, and an empty name yields no symbol.
std::optional<CodeSymbol> bash_assignment_symbol(TSNode n, std::string_view src) {
  std::string_view name;
  if (auto f = field(n, "name")) {
    name = text_of(*f, src);
  } else {
    std::string_view text = text_of(n, src);
    name = trim(text.substr(0, std::min(text.find('='), text.size())));
  }
  if (name.empty()) return std::nullopt;
  return make_symbol(n, std::string(name), std::string(first_line(text_of(n, src))),
                     SymbolKind::Constant, doc_comment_of(n, src), std::nullopt);
}

void function_definition(TSNode n, std::string_view src, std::vector<CodeSymbol>& out) {
  std::optional<TSNode> name = field(n, "name");
  // Without a "name" field, the first child of one of three kinds supplies the name. Returning
  // false from the callback ends the child walk, so later words cannot replace it.
  if (!name) {
    for_each_child(n, [&](TSNode c) {
      std::string_view k = kind(c);
      if (k != "function_name" && k != "identifier" && k != "word") return true;
      name = c;
      return false;
    });
  }
  if (!name) return;
  out.push_back(make_symbol(n, node_text(*name, src), std::string(first_line(text_of(n, src))),
                            SymbolKind::Function, doc_comment_of(n, src), std::nullopt));
}

bool is_argument_kind(std::string_view k) {
  return k == "word" || k == "string" || k == "raw_string" || k == "concatenation" ||
         k == "string_content" || k == "simple_expansion";
}

void sourcing(TSNode n, std::string_view src, std::vector<CodeImport>& out) {
  std::optional<TSNode> name = field(n, "name");
  if (!name && ts_node_child_count(n) > 0) name = ts_node_child(n, 0);
  if (!name) return;
  std::string_view command = text_of(*name, src);
  // "source" and its short form "." are the two commands that count as imports.
  if (command != "." && command != "source") return;
  std::optional<TSNode> arg = field(n, "argument");
  if (!arg) {
    // The flag is raised after the kind check, so the child holding the command itself is never
    // taken for its own argument.
    bool after_name = false;
    for_each_child(n, [&](TSNode c) {
      if (after_name && is_argument_kind(kind(c))) {
        arg = c;
        return false;
      }
      if (text_of(c, src) == command) after_name = true;
      return true;
    });
  }
  if (!arg) return;
  // Quotes go but variables stay unexpanded: "$DIR/common.sh" in quotes becomes $DIR/common.sh. A
  // quoted empty string leaves nothing and is dropped below.
  std::string_view path = strip_char(strip_char(text_of(*arg, src), '"'), '\'');
  if (path.empty()) return;
  out.push_back(make_import(n, std::string(path)));
}

}  // namespace

// Visits the root's direct children, so a source command nested in an && list is not reported.
Extracted extract_bash(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode n) {
    std::string_view k = kind(n);
    if (k == "function_definition") {
      function_definition(n, src, out.symbols);
    } else if (k == "variable_assignment") {
      if (auto s = bash_assignment_symbol(n, src)) out.symbols.push_back(std::move(*s));
    } else if (k == "declaration_command") {
      std::string signature(first_line(text_of(n, src)));
      for_each_child(n, [&](TSNode a) {
        if (!is_kind(a, "variable_assignment")) return;
        if (auto s = bash_assignment_symbol(a, src)) {
          // Each name keeps its own span but shows the whole declaration: export A=1 B=2 gives A
          // and B the same signature.
          s->signature = signature;
          out.symbols.push_back(std::move(*s));
        }
      });
    } else if (k == "command") {
      sourcing(n, src, out.imports);
    }
  });
  return out;
}

}  // namespace vek::ast
