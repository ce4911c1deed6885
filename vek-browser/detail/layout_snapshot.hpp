// The content boxes of a page's nodes read from one DOMSnapshot.captureSnapshot answer, so that
// a page's tree needs a box request only where the snapshot cannot tell. A box is given only
// where it is certain to be the one DOM.getBoxModel's content quad gives: an HTML element laid
// out as one box or one run of inline boxes, with no transform, zoom, columns or deferred
// rendering on it or above it, no scrollbars, and paddings and borders whose computed values
// are exact in layout units. Text is never given: its box is the ink of its glyphs, which only
// DOM.getBoxModel knows. Pure computation over the answer; any thread.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "records/json/value.hpp"
#include "vek-browser/detail/ax_node.hpp"

namespace vek::browser {

// The parameters of the DOMSnapshot.captureSnapshot command whose answer `read_layout_snapshot`
// reads: the computed styles it looks at, in its order.
json::Value layout_snapshot_params();

struct LayoutSnapshot {
  // Backend node id -> the content box, in CSS pixels of the viewport, as the box model gives it.
  std::unordered_map<int64_t, Bounds> boxes;
  // The backend node ids of the laid-out text nodes with more than white space, in page order:
  // their boxes are asked of the browser.
  std::vector<int64_t> text_nodes;
};

// What the answer of the command above tells of the main document; nothing of an answer of
// another shape.
LayoutSnapshot read_layout_snapshot(const json::Value& result);

}  // namespace vek::browser
