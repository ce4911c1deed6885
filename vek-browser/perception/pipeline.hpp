// Page perception: the accessibility nodes of a page become an observation of numbered
// elements, visible text, page signals and a content fingerprint, and an observation renders as
// a short text for an agent. Pure computation: it talks to no browser and keeps no state, so
// any thread may call it at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/time.hpp"
#include "vek-browser/detail/ax_node.hpp"

namespace vek::browser {

enum class ElementKind {
  button,
  link,
  text_input,
  checkbox,
  radio,
  dropdown,
  menu,
  menu_item,
  tab,
  dialog,
  image,
  text,
  container,
  list,
  list_item,
  table,
  table_row,
  table_cell,
  toolbar,
  other,
};

struct Kind {
  ElementKind kind = ElementKind::other;
  std::string other_role;  // the lower-cased role, for `other` only
  bool operator==(const Kind&) const = default;
  // "button", ..., "other:{role}"
  std::string text() const;
  bool interactive() const;
};

struct InteractiveElement {
  std::string id;  // "el_{n}", n the position after sorting
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> ax_node_id;
  Kind kind;
  Bounds bounds;
  float confidence = 0;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool readonly = false;
  bool required = false;
  std::optional<bool> checked;
  std::optional<bool> expanded;
};

struct VisibleTextItem {
  std::string text;
  Bounds bounds;
};

struct PageSignals {
  std::optional<std::string> page_type;  // "login", "checkout", "search_results"
  float score = 0;
  bool modal = false;
  bool cookie_banner = false;
  bool error = false;
  bool loading = false;
};

struct PageObservation {
  std::string id;  // a version-4 UUID
  std::string url;
  std::vector<InteractiveElement> elements;
  std::vector<VisibleTextItem> visible_text;
  std::string fingerprint;  // SHA-256 of the fingerprint text, 64 lower-case hex digits
  PageSignals signals;
  Timestamp timestamp;
};

struct PerceptionPipeline {
  double min_element_size = 1.0;
};

// Kind of a role, after lower-casing it.
Kind element_kind_from_role(std::string_view role);

// Whether perception looks at a node's box at all: it drops a container without a name
// whatever its box, and looks at the box of every other node.
bool uses_box(const AccessibilityNode& node);

PageObservation perceive_page(const PerceptionPipeline& pipeline, const std::vector<AccessibilityNode>& nodes,
                              std::string url);
std::string render_observation(const PageObservation& obs);
// The element with exactly this id, or null.
const InteractiveElement* find_element(const PageObservation& obs, std::string_view id);

}  // namespace vek::browser
