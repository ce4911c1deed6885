// Reading content boxes out of a layout snapshot: the box of a plain element, and every reason
// the snapshot leaves a box to the box model.
#include "vek-browser/detail/layout_snapshot.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "vek-browser/testing/snapshot_maker.hpp"

namespace vek::browser {
namespace {

using json::Value;
using testing::make_snapshot;
using testing::SnapNode;

// A document, its HTML and BODY, a DIV holding the node under test (backend 50) with a child
// (backend 51), and a text node in the child.
std::vector<SnapNode> page() {
  // Parents are given by position in this list, so the tests address nodes by index: 3 is the DIV,
  // 4 the button, 5 the span, 6 the text. The button's borders and paddings take 8 px from each
  // side and 3 px from top and bottom, so its content box comes out equal to the span's own
  // bounds.
  return {
      {.type = 9, .name = "#document", .backend = 1, .bounds = {0, 0, 1280, 720}},
      {.parent = 0, .name = "HTML", .backend = 2, .bounds = {0, 0, 1280, 700}},
      {.parent = 1, .name = "BODY", .backend = 3, .bounds = {8, 8, 1264, 684}},
      {.parent = 2, .name = "DIV", .backend = 4, .bounds = {8, 8, 1264, 300}},
      {.parent = 3,
       .name = "BUTTON",
       .backend = 50,
       .style = {{"padding-left", "6px"}, {"padding-top", "1px"}, {"padding-right", "6px"}, {"padding-bottom", "1px"},
                 {"border-left-width", "2px"}, {"border-top-width", "2px"}, {"border-right-width", "2px"},
                 {"border-bottom-width", "2px"}, {"display", "inline-block"}},
       .bounds = {8, 8, 73.375, 21}},
      {.parent = 4, .name = "SPAN", .backend = 51, .style = {{"display", "inline"}}, .bounds = {16, 11, 57.375, 15}},
      {.parent = 5, .type = 3, .name = "#text", .backend = 52, .value = "Press", .bounds = {16, 11, 57.375, 15}},
  };
}

// Turns a missing entry into nullopt, so a test can tell a box that was withheld from one of zero
// size.
std::optional<Bounds> box_of(const LayoutSnapshot& s, int64_t backend) {
  auto it = s.boxes.find(backend);
  if (it == s.boxes.end()) return std::nullopt;
  return it->second;
}

// ASSERT_TRUE leaves only this helper when there is no box, which keeps the lines below from
// reading an empty optional. Plain equality is enough because every number used is a multiple of
// 1/64, which a double holds exactly.
void expect_box(const std::optional<Bounds>& got, const Bounds& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, want.x);
  EXPECT_EQ(got->y, want.y);
  EXPECT_EQ(got->width, want.width);
  EXPECT_EQ(got->height, want.height);
}

// The button's box is x 8 + 2 + 6 = 16, y 8 + 2 + 1 = 11, width 73.375 - 16 = 57.375 and height 21
// - 6 = 15. In the last check 0.3 * 64 = 19.2 is not whole, so no box is given for any node.
TEST(LayoutSnapshot, APlainElementsBoxIsItsBorderBoxLessBordersAndPaddingsInTheViewport) {
  auto plain = read_layout_snapshot(make_snapshot(page()));
  expect_box(box_of(plain, 50), {16, 11, 57.375, 15});
  expect_box(box_of(plain, 51), {16, 11, 57.375, 15});
  EXPECT_FALSE(box_of(plain, 1));   // the document's box is the viewport's, less its scrollbars
  EXPECT_FALSE(box_of(plain, 52));  // text: its box is the ink of its glyphs
  EXPECT_EQ(plain.text_nodes, std::vector<int64_t>{52});
  // A scrolled page: the snapshot is in document coordinates, the box model in the viewport's.
  auto scrolled = read_layout_snapshot(make_snapshot(page(), 3, 137));
  // Only the position shifts by the scroll offsets: 16 - 3 = 13 and 11 - 137 = -126. A negative
  // result is fine, since exactness is tested on the document coordinates and the offsets, not on
  // the difference.
  expect_box(box_of(scrolled, 50), {13, -126, 57.375, 15});
  // A viewport scrolled by a fraction of a layout unit gives nothing.
  EXPECT_TRUE(read_layout_snapshot(make_snapshot(page(), 0, 0.3)).boxes.empty());
}

// Some cases turn on numbers: 10.015625 * 64 is 641 and passes, while 10.0156 * 64 is 640.9984 and
// does not; 140000 lies past the 131072 limit for exact coordinates.
TEST(LayoutSnapshot, BoxesItCannotVouchForAreLeftToTheBoxModel) {
  using Change = std::function<void(std::vector<SnapNode>&)>;
  // `node` is an index into page(), not a backend id. The inner lambda captures by copy because it
  // is stored in the case table and runs after this call has returned.
  auto style = [](size_t node, std::string name, std::string value) -> Change {
    return [=](std::vector<SnapNode>& n) { n[node].style[name] = value; };
  };
  // The two flags together show how far a refusal reaches. A transform or zoom marks everything
  // below it as moved and costs both boxes, whereas overflow, padding or display costs only the
  // element that has it.
  const struct Case {
    const char* what;
    Change change;
    // Stays true when only the span's content breaks its lines: the break is passed up to the
    // button, but content_box heeds it only for display "inline" and the button is an
    // inline-block.
    bool button_kept;  // backend 50
    // The span is inside the button, so it is lost with whatever moves the button. With two layout
    // objects the button counts as moved; with none it does not, and the span keeps its box.
    bool span_kept;    // backend 51
  } cases[] = {
      {"a transform above", style(3, "transform", "matrix(1, 0, 0, 1, 3, 4)"), false, false},
      {"a translation of its own", style(4, "translate", "3px"), false, false},
      {"a rotation", style(4, "rotate", "7deg"), false, false},
      {"a scale", style(4, "scale", "2"), false, false},
      {"a motion path", style(4, "offset-path", "path(\"M0 0\")"), false, false},
      {"a zoom above", style(2, "zoom", "1.5"), false, false},
      {"skipped rendering above", style(1, "content-visibility", "auto"), false, false},
      {"columns above", style(3, "column-count", "2"), false, false},
      {"column widths above", style(3, "column-width", "100px"), false, false},
      {"scrollbars", style(4, "overflow-y", "auto"), false, true},
      {"scrollbars always", style(4, "overflow-x", "scroll"), false, true},
      {"a scrollbar gutter", style(4, "scrollbar-gutter", "stable"), false, true},
      {"clipped overflow has no scrollbars", style(4, "overflow-x", "hidden"), true, true},
      {"a padding not exact in layout units", style(4, "padding-left", "10.0156px"), false, true},
      {"a padding in other units", style(4, "padding-top", "1em"), false, true},
      {"a padding exact in layout units", style(4, "padding-left", "10.015625px"), true, true},
      {"a display of another kind", style(4, "display", "ruby"), false, true},
      {"a collapsed table cell", [](auto& n) { n[4].style["display"] = "table-cell"; n[4].style["border-collapse"] = "collapse"; }, false, true},
      {"a separate table cell", style(4, "display", "table-cell"), true, true},
      {"a padded table row", style(4, "display", "table-row"), false, true},
      {"another namespace", [](auto& n) { n[4].name = "rect"; }, false, true},
      {"a line break", [](auto& n) { n[5].name = "BR"; }, true, false},
      {"an inline holding a block", [](auto& n) { n[6] = {.parent = 5, .name = "DIV", .backend = 52}; }, true, false},
      {"an inline holding a line break", [](auto& n) { n[6] = {.parent = 5, .name = "BR", .backend = 52}; }, true, false},
      {"an inline holding an inline block", [](auto& n) { n[6] = {.parent = 5, .name = "I", .backend = 52, .style = {{"display", "inline-block"}}}; }, true, true},
      {"an inline block holding a block", [](auto& n) { n[5].style["display"] = "inline-block"; n[6] = {.parent = 5, .name = "DIV", .backend = 52}; }, true, true},
      {"several layout objects", [](auto& n) { n[4].layouts = 2; }, false, false},
      {"no layout object", [](auto& n) { n[4].layouts = 0; }, false, true},
      {"far down the page", [](auto& n) { n[4].bounds[1] = 140000; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh page for each case, so one change cannot leak into the next.
    auto nodes = page();
    c.change(nodes);
    auto s = read_layout_snapshot(make_snapshot(nodes));
    EXPECT_EQ(box_of(s, 50).has_value(), c.button_kept);
    EXPECT_EQ(box_of(s, 51).has_value(), c.span_kept);
  }
}

TEST(LayoutSnapshot, TextNodesWithMoreThanWhiteSpaceAreListedAndOddAnswersGiveNothing) {
  auto nodes = page();
  // Laid out, but nothing except white space, so it is not listed.
  nodes.push_back({.parent = 3, .type = 3, .name = "#text", .backend = 60, .value = " \n\t "});
  // Has real text but no layout object, so it is not listed either.
  nodes.push_back({.parent = 3, .type = 3, .name = "#text", .backend = 61, .value = "hidden", .layouts = 0});
  // A no-break space in UTF-8. It is not among the characters only_white_space accepts, so the
  // node counts as text.
  nodes.push_back({.parent = 3, .type = 3, .name = "#text", .backend = 62, .value = "\xc2\xa0"});
  EXPECT_EQ(read_layout_snapshot(make_snapshot(nodes)).text_nodes, (std::vector<int64_t>{52, 62}));

  Value good = make_snapshot(page());
  using Break = std::function<void(Value&)>;
  auto nodes_of = [](Value& v) -> Value& { return v["documents"].as_array()[0]["nodes"]; };
  // Each entry breaks one rule that Document::read checks, such as a parent index of 5 for node 2,
  // lists of unequal length, or a layout entry pointing at node 99 of 7. The whole answer is then
  // refused, not just the node concerned.
  const Break breaks[] = {
      [](Value& v) { v = Value::object(); },
      [](Value& v) { v["documents"] = Value::array(); },
      [&](Value& v) { nodes_of(v)["parentIndex"].as_array()[2] = 5; },  // a child before its parent
      [&](Value& v) { nodes_of(v)["backendNodeId"].as_array().pop_back(); },
      [&](Value& v) { nodes_of(v)["nodeType"].as_array()[4] = "1"; },
      [](Value& v) { v["documents"].as_array()[0]["layout"]["nodeIndex"].as_array()[1] = 99; },
      [](Value& v) { v["documents"].as_array()[0].as_object().erase("scrollOffsetY"); },
  };
  for (size_t i = 0; i < std::size(breaks); ++i) {
    SCOPED_TRACE(i);
    // Works on a copy, so `good` stays intact for the later breaks and for the bounds check below.
    Value odd = good;
    breaks[i](odd);
    auto s = read_layout_snapshot(odd);
    EXPECT_TRUE(s.boxes.empty());
    EXPECT_TRUE(s.text_nodes.empty());
  }
  // A bounds entry of the wrong shape costs its own box only.
  Value short_bounds = good;
  // Two numbers where four are needed. The list itself keeps its length, so the document still
  // reads and only the button's box is missing.
  short_bounds["documents"].as_array()[0]["layout"]["bounds"].as_array()[4] = Value::array({8, 8});
  auto s = read_layout_snapshot(short_bounds);
  EXPECT_FALSE(box_of(s, 50));
  EXPECT_TRUE(box_of(s, 51));
}

}  // namespace
}  // namespace vek::browser
