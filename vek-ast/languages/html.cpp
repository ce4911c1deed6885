// HTML: ids, scripts, styles and templates, and the files scripts and links bring in. The walk
// is iterative, so no nesting depth can exhaust the thread's stack.
#include "vek-ast/languages/detail/extractors.hpp"

namespace vek::ast {
namespace {

// Returns the value of the first attribute that has this exact name and a quoted value. An
// unquoted one, as in id=bare, is passed over and the search goes on, so it counts as absent.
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
  // One cursor walks the tree in document order; it holds the path from the root itself.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // Counts levels below the root: 1 for the root's own children. The climb at the end of the loop
  // uses it to stop before the cursor returns to the root.
  size_t depth = 0;
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  if (more) depth = 1;
  while (more) {
    TSNode c = ts_tree_cursor_current_node(&cursor);
    std::string_view k = kind(c);
    bool descend = true;
    if (k == "script_element") {
      descend = false;
      auto start = first_child_of_kind(c, "start_tag");
      std::optional<std::string> src_attr;
      if (start) src_attr = html_attribute_value(*start, "src", src);
      // A script with src is recorded only as an import, and an inline one only as a Module
      // symbol, so the same element never appears in both lists.
      if (src_attr) {
        imports.push_back(make_import(c, std::move(*src_attr)));
      } else {
        symbols.push_back(
            make_symbol(c, "script", "", SymbolKind::Module, std::nullopt, std::nullopt));
      }
    } else if (k == "style_element") {
      descend = false;
      symbols.push_back(make_symbol(c, "style", "", SymbolKind::Module, std::nullopt, std::nullopt));
    } else if (k == "element") {
      if (auto start = first_child_of_kind(c, "start_tag")) {
        auto tag_name = first_child_of_kind(*start, "tag_name");
        // The tag is lower-cased for the comparisons and for the signature, so DIV is reported as
        // <div>. Attribute names keep their case, and ID does not match id.
        std::string tag = tag_name ? to_lower(text_of(*tag_name, src)) : std::string();
        if (tag == "template") {
          symbols.push_back(
              make_symbol(c, "template", "", SymbolKind::Module, std::nullopt, std::nullopt));
        } else if (tag == "link") {
          if (auto href = html_attribute_value(*start, "href", src)) {
            imports.push_back(make_import(c, std::move(*href)));
          }
        }
        // Checked for whatever tag was found, after the tag's own handling. A template with
        // id="tpl" therefore gives two symbols: the Module template, then the Constant tpl.
        if (auto id = html_attribute_value(*start, "id", src)) {
          symbols.push_back(make_symbol(c, std::move(*id), "<" + tag + ">", SymbolKind::Constant,
                                        std::nullopt, std::nullopt));
        }
      }
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    // With no child to enter, moves to the next sibling, climbing until an ancestor has one. From
    // the last node at depth 2 the count drops to 1 and the parent's siblings are tried; at depth
    // 1 it drops to 0 and the walk ends.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (--depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  // The cursor owns memory of its own. Both ways out of the loop lead here, and an early return
  // added above would leak it.
  ts_tree_cursor_delete(&cursor);
}

}  // namespace vek::ast
