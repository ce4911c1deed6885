// R: functions and values assigned at the top level, unassigned top-level functions, and the
// packages and files loaded with library, require and source.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Checks the index first, so a node with fewer children than expected gives nullopt and callers
// need no null test.
std::optional<TSNode> child_at(TSNode n, uint32_t i) {
  if (i >= ts_node_child_count(n)) return std::nullopt;
  return ts_node_child(n, i);
}

// Records at most one import per call and tells whether it did. Other callees, and calls without a
// usable argument, give false and leave the list as it was.
bool r_import_call(TSNode call, std::string_view src, std::vector<CodeImport>& imports) {
  std::optional<TSNode> callee = field(call, "function");
  // Looks for the field first and falls back on position or kind, so a tree without these field
  // names still works; the arguments are found the same way.
  if (!callee) callee = child_at(call, 0);
  if (!callee) return false;
  std::string_view name = text_of(*callee, src);
  if (name != "library" && name != "require" && name != "source") return false;
  std::optional<TSNode> args = field(call, "arguments");
  if (!args) args = first_child_of_kind(call, "arguments");
  if (!args) return false;
  bool recorded = false;
  for_each_child(*args, [&](TSNode a) {
    std::string_view k = kind(a);
    std::string_view candidate;
    if (k == "argument") {
      for_each_child(a, [&](TSNode v) {
        std::string_view vk = kind(v);
        // Each piece overwrites the one before, so the last wins: for package = "dplyr" the name
        // is replaced by the value.
        if (vk != "(" && vk != ")" && vk != "=") candidate = text_of(v, src);
      });
    } else if (k == "(" || k == ")" || k == ",") {
      return true;
    } else {
      candidate = text_of(a, src);
    }
    // Quotes of either sort are stripped, so library(dplyr) and library("dplyr") give the same
    // path.
    std::string_view path = strip_char(strip_char(candidate, '"'), '\'');
    if (path.empty()) return true;
    imports.push_back(make_import(call, std::string(path)));
    recorded = true;
    // Stops at the first argument that gives a path; later ones such as options are not read.
    return false;
  });
  return recorded;
}

// Tries the field, then two node kinds, then the raw text from the first opening bracket to the
// next closing one, and in the end settles for "()". The result carries its brackets in each case.
std::string r_parameters_text(TSNode fn, std::string_view src) {
  if (auto p = field(fn, "parameters")) return node_text(*p, src);
  std::optional<TSNode> p = first_child_of_kind(fn, "parameters");
  if (!p) p = first_child_of_kind(fn, "formal_parameters");
  if (p) return node_text(*p, src);
  std::string_view text = text_of(fn, src);
  size_t open = text.find('(');
  if (open != std::string_view::npos) {
    size_t close = text.find(')', open);
    if (close != std::string_view::npos) return std::string(text.substr(open, close - open + 1));
  }
  return "()";
}

// An assignment `c` binding `name_node` to `value`, written with `op`.
void assignment(TSNode c, std::optional<TSNode> name_node, std::optional<TSNode> value,
                std::string_view op, bool operator_form, std::string_view src, Extracted& out) {
  // child_at gives nullopt for a missing child, so an incomplete assignment ends here without a
  // symbol.
  if (!name_node || !value) return;
  std::string_view name = text_of(*name_node, src);
  if (name.empty()) return;
  if (is_kind(*value, "function_definition")) {
    // The operator form keeps the operator as written: f = function(x) x gives "f = function(x)".
    // The other form passes no operator, so "<-" is filled in.
    std::string signature = operator_form
        ? std::string(name) + " " + std::string(op) + " function" + r_parameters_text(*value, src)
        : std::string(name) + " <- function" + r_parameters_text(*value, src);
    out.symbols.push_back(make_symbol(c, std::string(name), std::move(signature),
                                      SymbolKind::Function, doc_comment_of(c, src), std::nullopt));
    return;
  }
  // r_import_call serves only as a test here, writing to a list that is dropped. An assigned
  // library, require or source call yields neither a symbol nor an import.
  if (operator_form && is_kind(*value, "call")) {
    std::vector<CodeImport> dropped;
    if (r_import_call(*value, src, dropped)) return;
  }
  // Any other value becomes a constant whose signature stops at the first line, so a long
  // multi-line value is not copied in full.
  out.symbols.push_back(make_symbol(c, std::string(name), std::string(first_line(text_of(c, src))),
                                    SymbolKind::Constant, doc_comment_of(c, src), std::nullopt));
}

}  // namespace

// Handles two tree shapes for assignments: a binary_operator whose operator has to be read from
// its text, and separate node kinds that already tell the direction.
Extracted extract_r(const TSTree* tree, std::string_view src) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode c) {
    std::string_view k = kind(c);
    if (k == "call") {
      r_import_call(c, src, out.imports);
    } else if (k == "binary_operator") {
      // The children are left side, operator and right side, in that order.
      auto op_node = child_at(c, 1);
      if (!op_node) return;
      std::string_view op = text_of(*op_node, src);
      if (op == "=" || op == "<-" || op == "<<-") {
        assignment(c, child_at(c, 0), child_at(c, 2), op, true, src, out);
      } else if (op == "->" || op == "->>") {
        // Right arrows put the name last, so the outer children swap roles: in 5 -> x child 2 is
        // the name and child 0 the value.
        assignment(c, child_at(c, 2), child_at(c, 0), op, true, src, out);
      }
    } else if (k == "left_assignment" || k == "super_assignment" || k == "equals_assignment" ||
               k == "right_assignment") {
      uint32_t count = ts_node_child_count(c);
      // Without this exit count - 1 would wrap around to the largest unsigned value.
      if (count == 0) return;
      std::optional<TSNode> first = child_at(c, 0);
      std::optional<TSNode> last = child_at(c, count - 1);
      // The outermost children are name and value, whatever stands between them; a right
      // assignment reverses the two.
      if (k == "right_assignment") assignment(c, last, first, "", false, src, out);
      else assignment(c, first, last, "", false, src, out);
    } else if (k == "function_definition") {
      // A function that is not assigned has no name to show, so a fixed placeholder stands in and
      // the first line becomes the signature.
      out.symbols.push_back(make_symbol(c, "<anonymous>", std::string(first_line(text_of(c, src))),
                                        SymbolKind::Function, doc_comment_of(c, src),
                                        std::nullopt));
    }
  });
  return out;
}

}  // namespace vek::ast
