// One node of a page's accessibility tree as the page operations hand it out, and its box.
// Plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>

namespace vek::browser {

// A box in CSS pixels; x and y are the top-left corner of the node's content box.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct AccessibilityNode {
  std::string id;  // "ax_{i}", i the position in the browser's full list, ignored nodes counted
  std::string role;
  std::optional<std::string> name;   // absent when empty
  std::optional<std::string> value;  // absent when empty
  Bounds bounds;
  bool visible = true;
  bool focused = false;
  bool disabled = false;
};

}  // namespace vek::browser
