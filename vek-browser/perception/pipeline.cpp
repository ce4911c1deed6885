// Page perception: filtering, classification, ordering, signals, fingerprint and rendering.
#include "vek-browser/perception/pipeline.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "vek-base/id.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"

namespace vek::browser {

namespace {

// Limits the lines listed, not the count: render_observation goes on counting past it to report
// how many were left out.
constexpr size_t kMaxRenderedInteractive = 50;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Tables with fewer than N entries are padded with empty views, so an empty `s` would match one of
// them. Callers with padded tables must rule that out first.
template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Matches anywhere in the text, so "sign in to continue" matches "sign in". Both sides must
// already be lower case.
template <size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(s, n); });
}

// The container row in kind_of_lower repeats these five roles. The lists are separate, so a change
// to one has to be made in the other to keep them in step.
constexpr std::array<std::string_view, 5> kContainerRoles{"div", "group", "generic", "section", "webarea"};

// The lower-cased texts every step tests, made once per node.
struct Folded {
  std::string role;
  // Empty when the node has no name, so whether a name exists must be asked of the node itself.
  std::string name;
};

// Entry i belongs to node i; build_elements and collect_visible_text walk both lists by the same
// index.
std::vector<Folded> fold(const std::vector<AccessibilityNode>& nodes) {
  std::vector<Folded> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back({unicode_lower_by_character(n.role), n.name ? unicode_lower_by_character(*n.name) : std::string()});
  return out;
}

// Expects a lower-cased role. A role in no row becomes `other` and keeps its text, so "treeitem"
// later prints as "other:treeitem".
Kind kind_of_lower(std::string_view r) {
  struct Row {
    ElementKind kind;
    std::array<std::string_view, 5> roles;
  };
  // No role appears in two rows, so the order of the rows does not affect the result.
  static constexpr Row kRows[] = {
      {ElementKind::button, {"button", "pushbutton"}},
      {ElementKind::link, {"link", "weblink"}},
      {ElementKind::text_input, {"textbox", "textarea", "combobox", "textfield", "searchfield"}},
      {ElementKind::checkbox, {"checkbox"}},
      {ElementKind::radio, {"radio", "radiobutton"}},
      {ElementKind::dropdown, {"select", "listbox", "popupbutton"}},
      {ElementKind::menu, {"menu", "menubar"}},
      {ElementKind::menu_item, {"menuitem", "menuitemradio", "menuitemcheckbox"}},
      {ElementKind::tab, {"tab", "tabitem"}},
      {ElementKind::dialog, {"dialog", "sheet", "alertdialog"}},
      {ElementKind::image, {"img", "image"}},
      {ElementKind::text, {"label", "heading", "statictext"}},
      {ElementKind::container, {"div", "group", "generic", "section", "webarea"}},
      {ElementKind::list, {"list"}},
      {ElementKind::list_item, {"listitem"}},
      {ElementKind::table, {"grid", "table"}},
      {ElementKind::table_row, {"row", "tablerow"}},
      {ElementKind::table_cell, {"cell", "gridcell", "tablecell"}},
      {ElementKind::toolbar, {"toolbar"}},
  };
  // Without this test an empty role would match the padding of the first row and be called a
  // button.
  if (!r.empty()) {
    for (const Row& row : kRows)
      if (one_of(r, row.roles)) return {row.kind, {}};
  }
  return {ElementKind::other, std::string(r)};
}

// A container without a name is dropped whatever its box (`uses_box` tells callers so).
bool unnamed_container(const AccessibilityNode& n, std::string_view lower_role) {
  // Only an absent name counts as unnamed; a name that is present but empty keeps the container.
  return !n.name && one_of(lower_role, kContainerRoles);
}

// Both sides must reach the minimum size, so a wide but very flat box is dropped too.
bool keep_ax_node(const PerceptionPipeline& p, const AccessibilityNode& n, const Folded& f) {
  if (n.bounds.width < p.min_element_size || n.bounds.height < p.min_element_size) return false;
  return !unnamed_container(n, f.role);
}

// The id is left for build_elements, which can number the elements only once they are sorted.
InteractiveElement element_from_ax_node(const AccessibilityNode& n, const Folded& f) {
  InteractiveElement e;
  e.name = n.name;
  e.value = n.value;
  e.bounds = n.bounds;
  e.ax_node_id = n.id;
  e.kind = kind_of_lower(f.role);
  e.enabled = !n.disabled;
  e.focused = n.focused;
  // A named, visible node starts at 0.97; if it is also 8 px high and sits at the origin it ends
  // at 0.95 + 0.02 - 0.10 - 0.05 = 0.82. These steps can only give 0.65 to 0.97, so the clamp
  // below matters only if they change.
  float c = n.name ? 0.95f : 0.90f;
  if (n.visible) c += 0.02f;
  if (n.disabled) c -= 0.05f;
  if (std::min(n.bounds.width, n.bounds.height) < 10) c -= 0.10f;
  if (n.bounds.x == 0 && n.bounds.y == 0) c -= 0.05f;
  if (e.kind.kind == ElementKind::container || e.kind.kind == ElementKind::other) c -= 0.05f;
  e.confidence = std::clamp(c, 0.0f, 1.0f);
  return e;
}

std::vector<InteractiveElement> build_elements(const PerceptionPipeline& p, const std::vector<AccessibilityNode>& nodes,
                                               const std::vector<Folded>& folded) {
  std::vector<InteractiveElement> out;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (keep_ax_node(p, nodes[i], folded[i])) out.push_back(element_from_ax_node(nodes[i], folded[i]));
  // Interactive elements come first, then top to bottom, then left to right: a button at y 300
  // precedes a heading at y 10. The sort is stable, so elements at the same place keep the order
  // of their nodes and the numbering is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const InteractiveElement& a, const InteractiveElement& b) {
    const bool ai = a.kind.interactive(), bi = b.kind.interactive();
    if (ai != bi) return ai;
    if (a.bounds.y != b.bounds.y) return a.bounds.y < b.bounds.y;
    return a.bounds.x < b.bounds.x;
  });
  // Ids are positions after sorting, so they hold within one observation only; the same button may
  // get another id when the page changes.
  for (size_t i = 0; i < out.size(); ++i) out[i].id = fmt::format("el_{}", i);
  return out;
}

// Any box larger than zero is enough here, so text below the pipeline's minimum size still shows
// up. Items stay in node order, and repeats are kept.
std::vector<VisibleTextItem> collect_visible_text(const std::vector<AccessibilityNode>& nodes,
                                                  const std::vector<Folded>& folded) {
  static constexpr std::array<std::string_view, 3> kTextRoles{"label", "heading", "statictext"};
  std::vector<VisibleTextItem> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (one_of(folded[i].role, kTextRoles) && n.name && n.bounds.width > 0 && n.bounds.height > 0)
      out.push_back({*n.name, n.bounds});
  }
  return out;
}

// Reads every node, including those build_elements drops for their size or missing name, so a tiny
// or zero-sized dialog still sets `modal`.
PageSignals detect_page_signals(const std::vector<Folded>& folded) {
  static constexpr std::array<std::string_view, 3> kModalRoles{"sheet", "alertdialog", "dialog"};
  static constexpr std::array<std::string_view, 3> kCookie{"cookie", "consent", "accept all"};
  static constexpr std::array<std::string_view, 2> kError{"error", "failed"};
  static constexpr std::array<std::string_view, 2> kLoading{"loading", "spinner"};
  static constexpr std::array<std::string_view, 3> kLogin{"sign in", "log in", "password"};
  static constexpr std::array<std::string_view, 3> kCheckout{"checkout", "payment", "place order"};
  static constexpr std::array<std::string_view, 2> kResults{"search results", "results for"};
  PageSignals s;
  for (const Folded& f : folded) {
    if (one_of(f.role, kModalRoles)) s.modal = true;
    if (contains_any(f.name, kCookie)) s.cookie_banner = true;
    if (f.role == "alert" || contains_any(f.name, kError)) s.error = true;
    if (f.role == "progressbar" || contains_any(f.name, kLoading)) s.loading = true;
    // The first node that matches settles the page type, and later nodes cannot change it. Within
    // one node login is tried before checkout, and checkout before results.
    if (!s.page_type) {
      if (contains_any(f.name, kLogin)) {
        s.page_type = "login";
      } else if (contains_any(f.name, kCheckout)) {
        s.page_type = "checkout";
      } else if (contains_any(f.name, kResults)) {
        s.page_type = "search_results";
      }
    }
  }
  return s;
}

const char* tf(bool b) { return b ? "true" : "false"; }
// Keeps an unset state apart from false, so a box that becomes checkable changes the fingerprint.
const char* tfn(const std::optional<bool>& b) { return b ? tf(*b) : "none"; }

// SHA-256 fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view s) { EVP_DigestUpdate(ctx_.get(), s.data(), s.size()); }
  // Finishes the hash, so it may be called once and nothing may be added afterwards. The result is
  // 64 characters, as each of the 32 bytes prints as two digits and 5 becomes "05".
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    std::string h;
    h.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(h), "{:02x}", out[i]);
    return h;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Covers element ids, kinds, names and states, then the visible text and signals. Values, boxes,
// URL, observation id and time are left out, so a page that merely scrolls keeps its fingerprint
// as long as the elements and their order stay the same. Ids are positions, so a reordering does
// change it.
std::string observation_fingerprint(const PageObservation& o) {
  Digest d;
  std::string buf;
  for (const auto& e : o.elements) {
    d.add(e.id);
    d.add(e.kind.text());
    if (e.name) d.add(*e.name);
    // The buffer is emptied, not remade, so its storage serves all elements.
    buf.clear();
    fmt::format_to(std::back_inserter(buf), "en:{},fo:{},se:{},ch:{},ex:{},ro:{},rq:{}", tf(e.enabled), tf(e.focused),
                   tf(e.selected), tfn(e.checked), tfn(e.expanded), tf(e.readonly), tf(e.required));
    d.add(buf);
  }
  for (const auto& t : o.visible_text) d.add(t.text);
  const auto& s = o.signals;
  // The score counts to two decimals only: 0.501 and 0.504 both print as 0.50 and hash alike.
  d.add(fmt::format("mo:{},co:{},er:{},lo:{},sc:{:.2f},ty:{}", tf(s.modal), tf(s.cookie_banner), tf(s.error),
                    tf(s.loading), s.score, s.page_type ? *s.page_type : "none"));
  return d.hex();
}

// `s` cut to at most `keep` bytes on a character boundary with "..." after it, when longer
// than `limit` bytes.
std::string cut(std::string_view s, size_t limit, size_t keep) {
  // With limit 80 and keep 77, a text of 80 bytes passes whole, while one of 81 becomes at most 77
  // bytes plus three dots and so still fits in 80.
  if (s.size() <= limit) return std::string(s);
  return std::string(s.substr(0, utf8::floor_boundary(s, keep))) + "...";
}

}  // namespace

std::string Kind::text() const {
  // Indexed by the numeric value of ElementKind, so the texts must follow the order of its
  // enumerators. `other` has no entry here and is handled before the lookup.
  static constexpr std::string_view kTexts[] = {
      "button", "link", "text_input", "checkbox", "radio", "dropdown", "menu", "menu_item", "tab", "dialog",
      "image", "text", "container", "list", "list_item", "table", "table_row", "table_cell", "toolbar"};
  if (kind == ElementKind::other) return "other:" + other_role;
  return std::string(kTexts[static_cast<size_t>(kind)]);
}

// Decides both which elements sort first and which are listed as interactive. A menu item counts,
// but the menu or dialog around it does not.
bool Kind::interactive() const {
  switch (kind) {
    case ElementKind::button:
    case ElementKind::link:
    case ElementKind::text_input:
    case ElementKind::checkbox:
    case ElementKind::radio:
    case ElementKind::dropdown:
    case ElementKind::menu_item:
    case ElementKind::tab: return true;
    default: return false;
  }
}

Kind element_kind_from_role(std::string_view role) { return kind_of_lower(unicode_lower_by_character(role)); }

// Where this is false the node is dropped from the elements at any size, and its role is not one
// that yields visible text, so its bounds do not affect the observation.
bool uses_box(const AccessibilityNode& node) { return !unnamed_container(node, unicode_lower_by_character(node.role)); }

PageObservation perceive_page(const PerceptionPipeline& pipeline, const std::vector<AccessibilityNode>& nodes,
                              std::string url) {
  const auto folded = fold(nodes);
  PageObservation o;
  o.elements = build_elements(pipeline, nodes, folded);
  o.visible_text = collect_visible_text(nodes, folded);
  o.signals = detect_page_signals(folded);
  o.url = std::move(url);
  o.id = uuid_v4();
  o.timestamp = now();
  // Must come after elements, visible text and signals are filled in, since it hashes them. The
  // fresh id and timestamp are not part of it, so equal pages give equal fingerprints.
  o.fingerprint = observation_fingerprint(o);
  return o;
}

std::string render_observation(const PageObservation& o) {
  std::string out;
  if (o.signals.modal) out += "\xe2\x9a\xa0 Modal dialog present\n";
  if (o.signals.cookie_banner) out += "\xe2\x9a\xa0 Cookie banner present\n";
  if (o.signals.loading) out += "\xe2\x8f\xb3 Page loading...\n";
  out += "\n## Visible Text\n";
  // Holds views into the names owned by `o`, which outlives the set.
  std::unordered_set<std::string_view> listed;
  for (const auto& e : o.elements) {
    if (!e.name) continue;
    std::string_view t = trim_white_space(*e.name);
    // Repeats are judged on the whole trimmed name, before it is cut, so two long names that
    // differ only near the end are both listed. The first one wins, and as interactive elements
    // sort first, a button and a heading with the same text appear once, as the button.
    if (t.size() < 2 || !listed.insert(t).second) continue;
    fmt::format_to(std::back_inserter(out), "  ({}) {}\n", e.kind.text(), cut(t, 80, 77));
  }
  out += "\n## Interactive Elements\n";
  size_t count = 0;
  for (const auto& e : o.elements) {
    // Disabled elements are left out here, though their names can still appear under the visible
    // text. Writing the size tests as !(x > 0) also drops a width or height that is not a number.
    if (!e.kind.interactive() || !e.enabled || !(e.bounds.width > 0) || !(e.bounds.height > 0)) continue;
    // Continues instead of breaking so that the rest are still counted: with 53 elements, 50 are
    // listed and the last line reports 3 more.
    if (++count > kMaxRenderedInteractive) continue;
    std::string name = e.name ? fmt::format(" \"{}\"", cut(*e.name, 40, 37)) : std::string();
    std::string states;
    auto add_state = [&](const char* w) {
      if (!states.empty()) states += ' ';
      states += w;
    };
    if (e.focused) add_state("focused");
    // Compares the optional with true, so unset and false both print nothing.
    if (e.checked == true) add_state("checked");
    if (e.expanded == true) add_state("expanded");
    if (states.empty()) {
      fmt::format_to(std::back_inserter(out), "[{}] {}{}\n", e.id, e.kind.text(), name);
    } else {
      fmt::format_to(std::back_inserter(out), "[{}] {}{} {}\n", e.id, e.kind.text(), name, states);
    }
  }
  if (count > kMaxRenderedInteractive)
    fmt::format_to(std::back_inserter(out), "  ... and {} more interactive elements\n", count - kMaxRenderedInteractive);
  return out;
}

// Returns null when no element has this id. The pointer leads into `o.elements`, so it is good
// only while the observation lives and that list is not changed.
const InteractiveElement* find_element(const PageObservation& o, std::string_view id) {
  for (const auto& e : o.elements)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace vek::browser
