// Content boxes from a layout snapshot, and which nodes it cannot vouch for.
#include "vek-browser/detail/layout_snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace vek::browser {

using json::Value;

namespace {

enum Style : size_t {
  padding_left,
  padding_top,
  padding_right,
  padding_bottom,
  border_left,
  border_top,
  border_right,
  border_bottom,
  overflow_x,
  overflow_y,
  scrollbar_gutter,
  transform,
  translate,
  rotate,
  scale,
  zoom,
  offset_path,
  content_visibility,
  column_count,
  column_width,
  display,
  border_collapse,
  kStyles,
};

constexpr std::array<std::string_view, kStyles> kStyleNames{
    "padding-left",      "padding-top",      "padding-right",      "padding-bottom",
    "border-left-width", "border-top-width", "border-right-width", "border-bottom-width",
    "overflow-x",        "overflow-y",       "scrollbar-gutter",   "transform",
    "translate",         "rotate",           "scale",              "zoom",
    "offset-path",       "content-visibility", "column-count",     "column-width",
    "display",           "border-collapse"};

// The values under which a box, and all inside it, sits where layout put it, unscaled and in one
// piece. Anything else (a transform, a zoom, columns, rendering that may be skipped) leaves it
// to the box model.
constexpr std::pair<Style, std::string_view> kInPlace[] = {
    {transform, "none"},    {translate, "none"},    {rotate, "none"},
    {scale, "none"},        {zoom, "1"},            {offset_path, "none"},
    {content_visibility, "visible"}, {column_count, "auto"}, {column_width, "auto"},
};

// Displays laid out as one box, or as a run of inline boxes ("inline").
constexpr std::string_view kBoxDisplays[] = {
    "block",      "inline",      "inline-block", "flex",          "inline-flex",       "grid",
    "inline-grid", "flow-root",  "list-item",    "-webkit-box",   "-webkit-inline-box", "table",
    "inline-table", "table-cell", "table-caption", "table-row",   "table-row-group",   "table-header-group",
    "table-footer-group"};

// Coordinates below this size are exact in the box model's single-precision quads.
constexpr double kExactLimit = 131072;

constexpr int64_t kNoLayout = -1, kManyLayouts = -2;

bool exact_coordinate(double v) { return std::abs(v) < kExactLimit && v * 64 == std::floor(v * 64); }

// A computed length such as "6px" or "1.5px" whose value is exact in layout units (1/64 px);
// a value printed shorter than it is ("10.0156px") reads as nothing.
std::optional<double> exact_px(std::string_view s) {
  if (!s.ends_with("px")) return std::nullopt;
  s.remove_suffix(2);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !(v >= 0) || !exact_coordinate(v)) return std::nullopt;
  return v;
}

bool only_white_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; });
}

bool has_lower_case(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The integers of `v`'s member `key`, or nothing when it is not a list of integers.
std::optional<std::vector<int64_t>> integers(const Value* v, std::string_view key) {
  const Value* list = v ? v->find(key) : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(list->as_array().size());
  for (const Value& n : list->as_array()) {
    if (!n.is_i64()) return std::nullopt;
    out.push_back(n.as_i64());
  }
  return out;
}

// The main document of one answer, checked for its shape.
class Document {
 public:
  static std::optional<Document> read(const Value& result) {
    const Value* strings = result.find("strings");
    const Value* documents = result.find("documents");
    if (!strings || !strings->is_array() || !documents || !documents->is_array() || documents->as_array().empty())
      return std::nullopt;
    const Value& doc = documents->as_array().front();
    const Value* nodes = doc.find("nodes");
    const Value* layout = doc.find("layout");
    const Value* sx = doc.find("scrollOffsetX");
    const Value* sy = doc.find("scrollOffsetY");
    if (!sx || !sx->is_number() || !sy || !sy->is_number()) return std::nullopt;
    Document d(strings->as_array(), sx->as_f64(), sy->as_f64());
    auto parent = integers(nodes, "parentIndex");
    auto type = integers(nodes, "nodeType");
    auto name = integers(nodes, "nodeName");
    auto value = integers(nodes, "nodeValue");
    auto backend = integers(nodes, "backendNodeId");
    auto layout_node = integers(layout, "nodeIndex");
    const Value* styles = layout ? layout->find("styles") : nullptr;
    const Value* bounds = layout ? layout->find("bounds") : nullptr;
    if (!parent || !type || !name || !value || !backend || !layout_node || !styles || !styles->is_array() || !bounds ||
        !bounds->is_array())
      return std::nullopt;
    const size_t n = parent->size();
    if (type->size() != n || name->size() != n || value->size() != n || backend->size() != n ||
        styles->as_array().size() != layout_node->size() || bounds->as_array().size() != layout_node->size())
      return std::nullopt;
    // Nodes come in document order: a parent before its children.
    for (size_t i = 0; i < n; ++i)
      if ((*parent)[i] >= static_cast<int64_t>(i) || (*parent)[i] < -1) return std::nullopt;
    d.parent_ = std::move(*parent);
    d.type_ = std::move(*type);
    d.name_ = std::move(*name);
    d.value_ = std::move(*value);
    d.backend_ = std::move(*backend);
    d.styles_ = &styles->as_array();
    d.bounds_ = &bounds->as_array();
    d.layout_of_.assign(n, kNoLayout);
    for (size_t li = 0; li < layout_node->size(); ++li) {
      const int64_t ni = (*layout_node)[li];
      if (ni < 0 || ni >= static_cast<int64_t>(n)) return std::nullopt;
      int64_t& slot = d.layout_of_[static_cast<size_t>(ni)];
      slot = slot == kNoLayout ? static_cast<int64_t>(li) : kManyLayouts;
    }
    return d;
  }

  size_t size() const { return parent_.size(); }
  int64_t parent(size_t i) const { return parent_[i]; }
  int64_t type(size_t i) const { return type_[i]; }
  int64_t backend(size_t i) const { return backend_[i]; }
  std::string_view name(size_t i) const { return string(name_[i]); }
  std::string_view value(size_t i) const { return string(value_[i]); }
  int64_t layout(size_t i) const { return layout_of_[i]; }
  double scroll_x() const { return scroll_x_; }
  double scroll_y() const { return scroll_y_; }

  // Whether layout object `li` carries every computed style asked for.
  bool styled(int64_t li) const {
    const Value& s = (*styles_)[static_cast<size_t>(li)];
    return s.is_array() && s.as_array().size() == kStyles;
  }
  // A computed style of a styled layout object; "" when it is not a known string.
  std::string_view style(int64_t li, Style s) const {
    const Value& v = (*styles_)[static_cast<size_t>(li)].as_array()[s];
    return v.is_i64() ? string(v.as_i64()) : std::string_view();
  }
  // The border box of layout object `li` in document coordinates: x, y, width, height.
  std::optional<std::array<double, 4>> bounds(int64_t li) const {
    const Value& b = (*bounds_)[static_cast<size_t>(li)];
    if (!b.is_array() || b.as_array().size() != 4) return std::nullopt;
    std::array<double, 4> out{};
    for (size_t k = 0; k < 4; ++k) {
      if (!b.as_array()[k].is_number()) return std::nullopt;
      out[k] = b.as_array()[k].as_f64();
    }
    return out;
  }

 private:
  Document(const json::Array& strings, double sx, double sy) : strings_(&strings), scroll_x_(sx), scroll_y_(sy) {}
  std::string_view string(int64_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= strings_->size()) return {};
    const Value& s = (*strings_)[static_cast<size_t>(i)];
    return s.is_string() ? std::string_view(s.as_string()) : std::string_view();
  }

  const json::Array* strings_;
  double scroll_x_, scroll_y_;
  std::vector<int64_t> parent_, type_, name_, value_, backend_, layout_of_;
  const json::Array* styles_ = nullptr;
  const json::Array* bounds_ = nullptr;
};

constexpr int64_t kElement = 1, kText = 3;

bool in_place(const Document& d, int64_t li) {
  return std::all_of(std::begin(kInPlace), std::end(kInPlace),
                     [&](const auto& p) { return d.style(li, p.first) == p.second; });
}

// Whether node `i` breaks the run of inline boxes of an inline element around it: a block, a
// line break, or an inline that holds one (`holds_break` of its own content). An atomic inline
// (inline-block and the like) keeps what it holds inside.
bool breaks_inline_run(const Document& d, size_t i, const std::vector<bool>& holds_break) {
  if (d.type(i) != kElement) return false;
  const int64_t li = d.layout(i);
  if (li == kNoLayout) return holds_break[i];  // its content is laid out in its place
  if (li == kManyLayouts || !d.styled(li) || d.name(i) == "BR") return true;
  const std::string_view shown = d.style(li, display);
  if (shown == "inline") return holds_break[i];
  return !shown.starts_with("inline");
}

// The content box of element `i`, when the snapshot is certain of it.
std::optional<Bounds> content_box(const Document& d, size_t i, const std::vector<bool>& moved,
                                  const std::vector<bool>& holds_break) {
  const int64_t li = d.layout(i);
  if (d.type(i) != kElement || li < 0 || moved[i] || !d.styled(li)) return std::nullopt;
  // Other namespaces (SVG, MathML) have boxes of their own kind; a line break is text.
  const std::string_view name = d.name(i);
  if (name.empty() || has_lower_case(name) || name == "BR" || name == "WBR") return std::nullopt;
  const std::string_view shown = d.style(li, display);
  if (std::find(std::begin(kBoxDisplays), std::end(kBoxDisplays), shown) == std::end(kBoxDisplays)) return std::nullopt;
  if (shown == "inline" && holds_break[i]) return std::nullopt;  // its lines' box counts empty fragments
  // Scrollbars and their gutters narrow the content box by widths the snapshot does not give.
  for (Style s : {overflow_x, overflow_y})
    if (d.style(li, s) == "auto" || d.style(li, s) == "scroll") return std::nullopt;
  if (d.style(li, scrollbar_gutter) != "auto") return std::nullopt;
  std::array<double, 8> edge{};
  for (size_t k = 0; k < edge.size(); ++k) {
    auto v = exact_px(d.style(li, static_cast<Style>(k)));
    if (!v) return std::nullopt;
    edge[k] = *v;
  }
  // Collapsed table borders are not the computed ones; rows and row groups have no paddings or
  // borders whatever their style says.
  const bool table_part = shown.starts_with("table") || shown == "inline-table";
  if (table_part && d.style(li, border_collapse) != "separate") return std::nullopt;
  const bool row = shown.starts_with("table-row") || shown.ends_with("-group");
  if (row && std::any_of(edge.begin(), edge.end(), [](double e) { return e != 0; })) return std::nullopt;
  auto b = d.bounds(li);
  if (!b) return std::nullopt;
  const auto [x, y, w, h] = *b;
  for (double v : {x, y, x + w, y + h})
    if (!exact_coordinate(v)) return std::nullopt;
  const auto [pl, pt, pr, pb, bl, bt, br, bb] = edge;
  return Bounds{x - d.scroll_x() + bl + pl, y - d.scroll_y() + bt + pt, std::max(w - bl - br - pl - pr, 0.0),
                std::max(h - bt - bb - pt - pb, 0.0)};
}

}  // namespace

Value layout_snapshot_params() {
  json::Array styles;
  for (std::string_view s : kStyleNames) styles.emplace_back(s);
  return Value::object({{"computedStyles", Value(std::move(styles))}});
}

LayoutSnapshot read_layout_snapshot(const Value& result) {
  LayoutSnapshot out;
  auto doc = Document::read(result);
  if (!doc) return out;
  const Document& d = *doc;
  const size_t n = d.size();
  // The viewport's own position is exact only in whole layout units.
  const bool scroll_exact = exact_coordinate(d.scroll_x()) && exact_coordinate(d.scroll_y());
  // The snapshot's tree is the one laid out (shadow trees composed, slotted nodes in their
  // slots), children after their parents. A node is moved when it or a node above it is not
  // laid out in place; an inline holds a break when something below it breaks its run of boxes.
  std::vector<bool> moved(n, false), holds_break(n, false);
  for (size_t i = 0; i < n; ++i) {
    const int64_t p = d.parent(i);
    const int64_t li = d.layout(i);
    const bool own = li == kManyLayouts || (li >= 0 && d.styled(li) && !in_place(d, li));
    moved[i] = own || (p >= 0 && moved[static_cast<size_t>(p)]);
  }
  for (size_t i = n; i-- > 1;) {
    const int64_t p = d.parent(i);
    if (p >= 0 && breaks_inline_run(d, i, holds_break)) holds_break[static_cast<size_t>(p)] = true;
  }
  out.boxes.reserve(n / 2);
  for (size_t i = 0; i < n; ++i) {
    if (d.type(i) == kText) {
      if (d.layout(i) != kNoLayout && !only_white_space(d.value(i))) out.text_nodes.push_back(d.backend(i));
      continue;
    }
    if (!scroll_exact) continue;
    if (auto box = content_box(d, i, moved, holds_break)) out.boxes.emplace(d.backend(i), *box);
  }
  return out;
}

}  // namespace vek::browser
