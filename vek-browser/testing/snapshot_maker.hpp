// Answers of DOMSnapshot.captureSnapshot made by hand for tests: a list of nodes, each with its
// computed styles (plain ones unless a test says otherwise) and its border box. Test-only.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json/value.hpp"
#include "vek-browser/detail/layout_snapshot.hpp"

namespace vek::browser::testing {

// Builds, from a flat list of nodes, the JSON that a layout snapshot reader takes, so that a test
// can state a layout without a browser. make_snapshot writes parallel arrays, one entry per node
// under "nodes" and one per layout object under "layout", joined by node index. Strings go into
// one shared table and the arrays hold positions in it. Style rows follow the order of
// computedStyles in layout_snapshot_params, with a node's own style map winning over plain_style.
struct SnapNode {
  int parent = -1;
  int type = 1;  // 1 element, 3 text, 9 document
  std::string name;
  int64_t backend = 0;
  // An empty value is written as index -1, so a present but empty text cannot be expressed.
  std::string value;
  std::map<std::string, std::string> style;  // over the plain styles
  std::array<double, 4> bounds{};            // document coordinates
  // With 0 the node has no layout entry at all; with 2 its index, styles and bounds appear twice.
  int layouts = 1;                           // layout objects of the node
};

// The computed style of a box that nothing moves, scales, scrolls or pads.
inline std::string plain_style(const std::string& name) {
  static const std::map<std::string, std::string> kPlain{
      {"overflow-x", "visible"}, {"overflow-y", "visible"}, {"scrollbar-gutter", "auto"}, {"transform", "none"},
      {"translate", "none"},     {"rotate", "none"},        {"scale", "none"},            {"zoom", "1"},
      {"offset-path", "none"},   {"content-visibility", "visible"}, {"column-count", "auto"},
      {"column-width", "auto"},  {"display", "block"},      {"border-collapse", "separate"}};
  auto it = kPlain.find(name);
  // A requested property that is not a length needs an entry in the map, or it gets "0px" here.
  return it == kPlain.end() ? "0px" : it->second;  // paddings and border widths
}

inline json::Value make_snapshot(const std::vector<SnapNode>& nodes, double scroll_x = 0, double scroll_y = 0) {
  json::Array strings;
  // Equal strings share one position: "DIV", "P", "DIV" give 0, 1, 0.
  auto index = [&](const std::string& s) {
    for (size_t i = 0; i < strings.size(); ++i)
      if (strings[i].as_string() == s) return static_cast<int64_t>(i);
    strings.emplace_back(s);
    return static_cast<int64_t>(strings.size() - 1);
  };
  const json::Value params = layout_snapshot_params();
  json::Array parent, type, name, value, backend, node_index, styles, bounds;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const SnapNode& n = nodes[i];
    parent.emplace_back(n.parent);
    type.emplace_back(n.type);
    name.emplace_back(index(n.name));
    value.emplace_back(n.value.empty() ? int64_t{-1} : index(n.value));
    backend.emplace_back(n.backend);
    for (int k = 0; k < n.layouts; ++k) {
      node_index.emplace_back(static_cast<int64_t>(i));
      json::Array style;
      // A document gets an empty style row, yet still a row, so the three layout arrays stay
      // equally long.
      if (n.type != 9) {
        for (const json::Value& prop : params.find("computedStyles")->as_array()) {
          auto over = n.style.find(prop.as_string());
          style.emplace_back(index(over != n.style.end() ? over->second : plain_style(prop.as_string())));
        }
      }
      styles.emplace_back(std::move(style));
      bounds.push_back(json::Value::array({n.bounds[0], n.bounds[1], n.bounds[2], n.bounds[3]}));
    }
  }
  json::Value doc = json::Value::object(
      {{"nodes", json::Value::object({{"parentIndex", json::Value(std::move(parent))},
                                      {"nodeType", json::Value(std::move(type))},
                                      {"nodeName", json::Value(std::move(name))},
                                      {"nodeValue", json::Value(std::move(value))},
                                      {"backendNodeId", json::Value(std::move(backend))}})},
       {"layout", json::Value::object({{"nodeIndex", json::Value(std::move(node_index))},
                                       {"styles", json::Value(std::move(styles))},
                                       {"bounds", json::Value(std::move(bounds))}})},
       {"scrollOffsetX", scroll_x},
       {"scrollOffsetY", scroll_y}});
  // The table is moved out last, after every call of index has added to it.
  return json::Value::object({{"documents", json::Value::array({std::move(doc)})}, {"strings", json::Value(std::move(strings))}});
}

}  // namespace vek::browser::testing
