// HTML: ids, scripts, styles and templates, and the files scripts and links bring in. The walk
// keeps its own stack, so no nesting depth can exhaust the thread's stack.
#include "vek-ast/languages/extractors.hpp"

namespace vek::ast {
namespace {

std::optional<std::string> html_attribute_value(TSNode start_tag, std::string_view name,
                                                std::string_view src) {
  std::optional<std::string> value;
  for_each_child(start_tag, [&](TSNode attr) {
    if (!is_kind(attr, "attribute")) return true;
    auto attr_name = first_child_of_kind(attr, "attribute_name");
    if (!attr_name) return true;
    if (text_of(*attr_name, src) != name) return true;  // case-sensitive; invalid bytes never match
    auto quoted = first_child_of_kind(attr, "quoted_attribute_value");
    if (!quoted) return true;
    value = std::string(strip_char(strip_char(text_of(*quoted, src), '"'), '\''));
    return false;
  });
  return value;
}

}  // namespace

void walk_html(TSNode root, std::string_view src, std::vector<CodeSymbol>& symbols,
               std::vector<CodeImport>& imports) {
  // Each entry is a node whose children are still to be visited, with a cursor on the next one.
  struct Frame {
    TSTreeCursor cursor;
    bool has_child;
  };
  std::vector<Frame> stack;
  auto enter = [&](TSNode n) {
    Frame f{ts_tree_cursor_new(n), false};
    f.has_child = ts_tree_cursor_goto_first_child(&f.cursor);
    stack.push_back(f);
  };
  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.has_child) {
      ts_tree_cursor_delete(&top.cursor);
      stack.pop_back();
      continue;
    }
    TSNode c = ts_tree_cursor_current_node(&top.cursor);
    top.has_child = ts_tree_cursor_goto_next_sibling(&top.cursor);
    std::string_view k = kind(c);
    if (k == "script_element") {
      auto start = first_child_of_kind(c, "start_tag");
      std::optional<std::string> src_attr;
      if (start) src_attr = html_attribute_value(*start, "src", src);
      if (src_attr) {
        imports.push_back(make_import(c, std::move(*src_attr)));
      } else {
        symbols.push_back(
            make_symbol(c, "script", "", SymbolKind::Module, std::nullopt, std::nullopt));
      }
    } else if (k == "style_element") {
      symbols.push_back(make_symbol(c, "style", "", SymbolKind::Module, std::nullopt, std::nullopt));
    } else if (k == "element") {
      if (auto start = first_child_of_kind(c, "start_tag")) {
        auto tag_name = first_child_of_kind(*start, "tag_name");
        std::string tag = tag_name ? to_lower(text_of(*tag_name, src)) : std::string();
        if (tag == "template") {
          symbols.push_back(
              make_symbol(c, "template", "", SymbolKind::Module, std::nullopt, std::nullopt));
        } else if (tag == "link") {
          if (auto href = html_attribute_value(*start, "href", src)) {
            imports.push_back(make_import(c, std::move(*href)));
          }
        }
        if (auto id = html_attribute_value(*start, "id", src)) {
          symbols.push_back(make_symbol(c, std::move(*id), "<" + tag + ">", SymbolKind::Constant,
                                        std::nullopt, std::nullopt));
        }
      }
      enter(c);  // `top` is invalid from here on
    } else {
      enter(c);
    }
  }
}

}  // namespace vek::ast
