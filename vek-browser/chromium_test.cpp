// The page operations against a fake DevTools server: the exact commands, parameters and
// order each operation sends, and what it makes of the answers.
#include "vek-browser/detail/chromium.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/json/write.hpp"
#include "vek-browser/detail/layout_snapshot.hpp"
#include "vek-browser/testing/fake_devtools.hpp"
#include "vek-browser/testing/snapshot_maker.hpp"

namespace vek::browser {
namespace {

using json::Value;
using namespace testing;

// The modifier mask is a sum of bits: control is 2 and shift is 8, so the list with shift twice
// must still give 10, not 18. The wheel event is placed at (640, 360), the middle of a 1280x720
// viewport. Text is split by UTF-8 character and not by byte: the two bytes of the first character
// and the three of the second make one event each, and an empty string makes none.
TEST(PageInput, WheelKeysAndCharactersCarryExactParameters) {
  Rig rig(ok);
  ASSERT_TRUE(rig.run(rig.session->scroll_by(-300)));
  ASSERT_TRUE(rig.run(rig.session->press_key("Enter", {KeyModifier::control, KeyModifier::shift, KeyModifier::shift})));
  ASSERT_TRUE(rig.run(rig.session->press_key("a", {})));
  ASSERT_TRUE(rig.run(rig.session->type_text("\xc3\xa9\xe2\x82\xac")));
  ASSERT_TRUE(rig.run(rig.session->type_text("")));
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{
      R"(Input.dispatchMouseEvent {"deltaX":0.0,"deltaY":-300.0,"type":"mouseWheel","x":640.0,"y":360.0})",
      R"(Input.dispatchKeyEvent {"key":"Enter","modifiers":10,"type":"keyDown"})",
      R"(Input.dispatchKeyEvent {"key":"Enter","modifiers":10,"type":"keyUp"})",
      R"(Input.dispatchKeyEvent {"key":"a","modifiers":0,"type":"keyDown"})",
      R"(Input.dispatchKeyEvent {"key":"a","modifiers":0,"type":"keyUp"})",
      "Input.dispatchKeyEvent {\"text\":\"\xc3\xa9\",\"type\":\"char\"}",
      "Input.dispatchKeyEvent {\"text\":\"\xe2\x82\xac\",\"type\":\"char\"}",
  }));
}

// The fake answers each command with an error, so the key press must stop after keyDown. A keyUp
// sent after it would raise the command count to 2.
TEST(PageInput, FailedKeyDownSendsNoKeyUp) {
  Rig rig([](const std::string&, const Value&) { return Reply{.error = "boom"}; });
  auto r = rig.run(rig.session->press_key("Enter", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Input injection failed: boom");
  EXPECT_EQ(rig.fake.commands().size(), 1u);
}

// The tree of the click tests: two ignored nodes, then a button, a static text whose box fails,
// a node with an empty name and a numeric role.
Reply tree_page(const std::string& method, const Value& params, bool hit, std::vector<double> quad) {
  // The list positions matter here: ids are built from the zero-based position in this array, so
  // the button in third place is "ax_2" although its nodeId is "3".
  if (method == "Accessibility.getFullAXTree") {
    // The role takes a Value and not a string so that the last node can carry the number 7 as its
    // role.
    auto role = [](Value v) { return Value::object({{"type", "role"}, {"value", std::move(v)}}); };
    auto name = [](std::string s) { return Value::object({{"type", "computedString"}, {"value", std::move(s)}}); };
    return {Value::object({{"nodes", Value::array({
        Value::object({{"nodeId", "1"}, {"ignored", true}}),
        Value::object({{"nodeId", "2"}, {"ignored", true}, {"backendDOMNodeId", 90}}),
        Value::object({{"nodeId", "3"}, {"ignored", false}, {"role", role("button")}, {"name", name("Go")},
                       {"backendDOMNodeId", 41}}),
        Value::object({{"nodeId", "4"}, {"ignored", false}, {"role", role("StaticText")}, {"name", name("")},
                       {"backendDOMNodeId", 42}}),
        Value::object({{"nodeId", "5"}, {"ignored", false}, {"role", role(7)}}),
    })}})};
  }
  if (method == "DOM.getBoxModel") {
    // Node 42 is the static text. Its failure must cost it its own bounds and leave the rest of
    // the tree intact.
    if (params.find("backendNodeId")->as_i64() == 42) return {.error = "Could not compute box model."};
    // The quad is passed on as given, whatever its length, so a test can also hand the session one
    // with too few numbers.
    json::Array a;
    for (double d : quad) a.push_back(d);
    return {Value::object({{"model", Value::object({{"content", Value(std::move(a))}})}})};
  }
  if (method == "DOM.resolveNode") return {Value::object({{"object", Value::object({{"objectId", "obj-1"}})}})};
  // This is the page's verdict on whether a click at the chosen point would reach the element.
  // With false, the click must be given up before any mouse event.
  if (method == "Runtime.callFunctionOn")
    return {Value::object({{"result", Value::object({{"type", "boolean"}, {"value", hit}})}})};
  // Other commands get an empty answer. That includes the layout snapshot request, so in these
  // tests the boxes come from DOM.getBoxModel.
  return {};
}

TEST(ElementClicks, TreeIdsCountIgnoredNodesAndClickHitsTheQuadCentre) {
  // The tree's boxes are all asked before any is answered: the first answer comes after the last request.
  bool in_tree = true;
  // The box for 41 is held until the request for 42 arrives, which is the last one since the fifth
  // node has no DOM id. A session that waited for each box before asking the next would never free
  // the first answer.
  Rig rig([&](const std::string& m, const Value& p) {
    Reply r = tree_page(m, p, true, {0, 0, 100, 0, 100, 50, 0, 50});
    if (in_tree && m == "DOM.getBoxModel") (p.find("backendNodeId")->as_i64() == 42 ? r.release : r.hold) = true;
    return r;
  });
  // No tree has been read yet, so there is no id to look up. The click must fail from the
  // session's own cache without sending a command.
  auto before = rig.run(rig.session->click_element("ax_3"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(),
            "Element not found: No cached BackendNodeId for 'ax_3'. Call get_accessibility_tree() first.");
  EXPECT_TRUE(rig.fake.commands().empty());

  auto nodes = rig.run(rig.session->get_accessibility_tree());
  ASSERT_TRUE(nodes);
  // Five nodes came in and the two ignored ones are left out of the result, yet they still use up
  // their numbers, so the first id returned is "ax_2".
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].id, "ax_2");
  EXPECT_EQ((*nodes)[0].name, "Go");
  EXPECT_EQ((*nodes)[0].bounds.width, 100);
  EXPECT_EQ((*nodes)[0].bounds.height, 50);
  // An empty name is reported as no name at all, not as an empty string.
  EXPECT_EQ((*nodes)[1].name, std::nullopt);
  EXPECT_EQ((*nodes)[1].bounds.width, 0);  // its box request failed
  // The role was the number 7, which is not text and falls back to "unknown".
  EXPECT_EQ((*nodes)[2].role, "unknown");

  // The click asks for the box of 41 again. If holding were still on, nothing would follow to
  // release that answer.
  in_tree = false;
  rig.fake.clear();
  ASSERT_TRUE(rig.run(rig.session->click_element("ax_2")));
  const auto cmds = rig.fake.commands();
  ASSERT_EQ(cmds.size(), 6u);
  // Scrolling has to come before measuring, because it can move the element and make an earlier
  // box stale.
  EXPECT_EQ(cmds[0], R"(DOM.scrollIntoViewIfNeeded {"backendNodeId":41})");
  EXPECT_EQ(cmds[1], R"(DOM.getBoxModel {"backendNodeId":41})");
  EXPECT_EQ(cmds[2], R"(DOM.resolveNode {"backendNodeId":41})");
  EXPECT_TRUE(cmds[3].starts_with("Runtime.callFunctionOn "));
  // The point is the centre of the quad from (0, 0) to (100, 50): x = 100 / 2 = 50 and y = 50 / 2
  // = 25. Press and release must use the same point.
  EXPECT_EQ(cmds[4], R"(Input.dispatchMouseEvent {"button":"left","clickCount":1,"type":"mousePressed","x":50.0,"y":25.0})");
  EXPECT_EQ(cmds[5], R"(Input.dispatchMouseEvent {"button":"left","clickCount":1,"type":"mouseReleased","x":50.0,"y":25.0})");
}

TEST(AccessibilityTree, ManyNodesGetTheBoxesOfTheirOwnDomNodes) {
  // More nodes than one batch of box requests holds. Every third box answer is held until the
  // last request has come, so answers arrive out of order; one box fails in the middle.
  constexpr int kNodes = 700, kFailing = 1300;
  // Node 300, which owns the failing id 1300, falls in neither group (300 % 7 is 6 and 300 % 11 is
  // 3), so its box really is asked for.
  auto ignored = [](int i) { return i % 7 == 3; };
  auto no_dom = [](int i) { return i % 11 == 5; };
  // The position is derived from the DOM id, so a box given to the wrong node shows up. For 1000
  // the corner is (1000, 2000), the width 1000 % 17 + 1 = 15 and the height 1000 % 5 + 1 = 1.
  // Sizes start at 1, so a zero size can only mean that no box was received.
  auto box = [](int64_t b) {
    const double x = static_cast<double>(b), y = 2.0 * b, w = b % 17 + 1, h = b % 5 + 1;
    return std::vector<double>{x, y, x + w, y, x + w, y + h, x, y + h};
  };
  int64_t last_backend = 0;
  json::Array tree;
  for (int i = 0; i < kNodes; ++i) {
    Value n = Value::object({{"nodeId", std::to_string(i)},
                             {"ignored", ignored(i)},
                             {"role", Value::object({{"type", "role"}, {"value", "button"}})},
                             {"name", Value::object({{"type", "computedString"}, {"value", fmt::format("B{}", i)}})}});
    if (!no_dom(i)) n["backendDOMNodeId"] = 1000 + i;
    // This tracks the last node whose box will be requested, since the fake must know which
    // request ends the holding. With 700 nodes it is 1699, as node 699 is neither ignored nor
    // without a DOM id.
    if (!ignored(i) && !no_dom(i)) last_backend = 1000 + i;
    tree.push_back(std::move(n));
  }
  Rig rig([&](const std::string& m, const Value& p) {
    if (m == "Accessibility.getFullAXTree") return Reply{Value::object({{"nodes", Value(tree)}})};
    if (m != "DOM.getBoxModel") return Reply{};
    const int64_t b = p.find("backendNodeId")->as_i64();
    // A failure has neither hold nor release set, so it is answered while some earlier boxes are
    // still outstanding.
    if (b == kFailing) return Reply{.error = "Could not compute box model."};
    json::Array quad;
    for (double d : box(b)) quad.push_back(d);
    Reply r{Value::object({{"model", Value::object({{"content", Value(std::move(quad))}})}})};
    // The last id is kept out of the held group whatever its remainder, because its own request is
    // what frees the others.
    r.hold = b % 3 == 0 && b != last_backend;
    r.release = b == last_backend;
    return r;
  });
  // Held answers wait until hundreds of later requests have been sent, so the commands are given
  // ample time before they count as timed out.
  rig.run(rig.session->set_command_timeout(std::chrono::seconds(10)));
  auto nodes = rig.run(rig.session->get_accessibility_tree());
  ASSERT_TRUE(nodes);

  // The fake has no layout snapshot to give: every box is asked.
  std::vector<std::string> want_commands{"DOMSnapshot.captureSnapshot " + json::to_text(layout_snapshot_params()),
                                         "Accessibility.getFullAXTree {}"};
  // Two counters run side by side: i walks the tree as sent and k the nodes returned. They drift
  // apart at each ignored node, so node 4 is found at k = 3 but is still called "ax_4".
  size_t k = 0;
  for (int i = 0; i < kNodes; ++i) {
    if (ignored(i)) continue;
    // This has to stop the test before the next line reads past the end of a result that is too
    // short.
    ASSERT_LT(k, nodes->size());
    const AccessibilityNode& n = (*nodes)[k++];
    EXPECT_EQ(n.id, fmt::format("ax_{}", i));
    EXPECT_EQ(n.name, fmt::format("B{}", i));
    const int64_t b = 1000 + i;
    // The expectation stays all zero for a node without a DOM id and for the one whose request
    // fails.
    Bounds want{};
    if (!no_dom(i)) {
      // Requests are expected in tree order, one for each node that is shown and has a DOM id. The
      // failing one is listed too, and just once, so a retry would break the comparison.
      want_commands.push_back(fmt::format(R"(DOM.getBoxModel {{"backendNodeId":{}}})", b));
      if (b != kFailing) {
        auto q = box(b);
        // The corners run clockwise from the top left, so the width is the second x minus the
        // first and the height the third y minus the first. For 1000 that gives 1015 - 1000 = 15
        // and 2001 - 2000 = 1.
        want = {q[0], q[1], q[2] - q[0], q[5] - q[1]};
      }
    }
    EXPECT_EQ(n.bounds.x, want.x) << n.id;
    EXPECT_EQ(n.bounds.y, want.y) << n.id;
    EXPECT_EQ(n.bounds.width, want.width) << n.id;
    EXPECT_EQ(n.bounds.height, want.height) << n.id;
  }
  // Catches extra nodes at the end, which the loop above would not look at.
  EXPECT_EQ(k, nodes->size());
  EXPECT_EQ(rig.fake.commands(), want_commands);
}

TEST(AccessibilityTree, TheLayoutSnapshotStandsInForBoxRequestsAndTextBoxesAreAskedFirst) {
  // The snapshot vouches for one button; the other's padding is not exact in layout units, the
  // document's box is the viewport's, a text's box is its ink, and node 99 is not in it.
  const Value snapshot = make_snapshot({
      {.type = 9, .name = "#document", .backend = 1, .bounds = {0, 0, 1280, 720}},
      {.parent = 0, .name = "HTML", .backend = 2, .bounds = {0, 0, 1280, 100}},
      {.parent = 1, .name = "BODY", .backend = 3, .bounds = {8, 8, 1264, 84}},
      {.parent = 2, .name = "BUTTON", .backend = 50, .style = {{"padding-left", "6px"}}, .bounds = {8, 8, 70, 21}},
      {.parent = 3, .type = 3, .name = "#text", .backend = 52, .value = "Go", .bounds = {14, 11, 20, 15}},
      {.parent = 2, .name = "BUTTON", .backend = 53, .style = {{"padding-left", "10.0156px"}}, .bounds = {80, 8, 70, 21}},
  });
  // Builds a box answer from a plain rectangle, with the four corners clockwise from the top left.
  auto quad = [](double x, double y, double w, double h) {
    return Reply{Value::object({{"model", Value::object({{"content", Value::array({x, y, x + w, y, x + w, y + h, x, y + h})}})}})};
  };
  // The fake's answers differ on purpose from what the snapshot would give, so each expected
  // rectangle shows which of the two sources was used.
  Rig rig([&](const std::string& m, const Value& p) {
    if (m == "DOMSnapshot.captureSnapshot") return Reply{snapshot};
    if (m == "Accessibility.getFullAXTree") {
      auto node = [](int64_t backend, const char* role) {
        return Value::object({{"role", Value::object({{"value", role}})}, {"backendDOMNodeId", backend}});
      };
      // Held until the text's box is asked: that request does not wait for the tree.
      return Reply{.result = Value::object({{"nodes", Value::array({node(1, "RootWebArea"), node(50, "button"),
                                                                     node(52, "StaticText"), node(53, "button"),
                                                                     node(99, "generic")})}}),
                   .hold = true};
    }
    if (m != "DOM.getBoxModel") return Reply{};
    switch (p.find("backendNodeId")->as_i64()) {
      // The snapshot has the document 1280 wide. An answer of 1265 makes it visible if that width
      // was used instead of asking.
      case 1: return quad(0, 0, 1265, 720);
      case 52: {
        Reply r = quad(13.5, 10, 21.5, 16);
        // The request for the text's box frees the held tree. If the session waited for the tree
        // before asking, neither answer would ever come.
        r.release = true;
        return r;
      }
      // Layout units are 1/64 of a pixel. The other button's 6px is a whole number of them (384),
      // while 10.0156 * 64 = 640.998 is not, so the snapshot's rounded style text cannot give an
      // exact content box here.
      case 53: return quad(92.015625, 11, 56, 15);
      // Node 99 ends here, and so would node 50 if it were asked, which would leave it with zero
      // bounds and fail the comparison below.
      default: return Reply{.error = "Could not compute box model."};
    }
  });
  auto nodes = rig.run(rig.session->get_accessibility_tree());
  ASSERT_TRUE(nodes) << nodes.error().display();
  // The text 52 comes first, ahead of its place in the tree. The remaining nodes follow in tree
  // order, and 50 is absent because the snapshot already settled it.
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{
      "DOMSnapshot.captureSnapshot " + json::to_text(layout_snapshot_params()),
      "Accessibility.getFullAXTree {}",
      R"(DOM.getBoxModel {"backendNodeId":52})",
      R"(DOM.getBoxModel {"backendNodeId":1})",
      R"(DOM.getBoxModel {"backendNodeId":53})",
      R"(DOM.getBoxModel {"backendNodeId":99})",
  }));
  ASSERT_EQ(nodes->size(), 5u);
  // The second entry is worked out from the snapshot: the button's box starts at x = 8 and is 70
  // wide, and 6 of left padding gives x = 14 and width 64. The other answered boxes are taken over
  // unchanged, and the node whose request failed keeps zeros.
  const Bounds want[] = {{0, 0, 1265, 720}, {14, 8, 64, 21}, {13.5, 10, 21.5, 16}, {92.015625, 11, 56, 15}, {}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE((*nodes)[i].id);
    EXPECT_EQ((*nodes)[i].bounds.x, want[i].x);
    EXPECT_EQ((*nodes)[i].bounds.y, want[i].y);
    EXPECT_EQ((*nodes)[i].bounds.width, want[i].width);
    EXPECT_EQ((*nodes)[i].bounds.height, want[i].height);
  }
}

TEST(AccessibilityTree, ANodeTheCallerDeclinesIsAskedNoBoxAndKeepsItsId) {
  Rig rig([](const std::string& m, const Value& p) { return tree_page(m, p, true, {0, 0, 100, 0, 100, 50, 0, 50}); });
  // The predicate decides just whether a box is worth asking for. A declined node stays in the
  // result with zero bounds, and later ids do not shift.
  auto nodes = rig.run(rig.session->get_accessibility_tree([](const AccessibilityNode& n) { return n.role != "button"; }));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].role, "button");
  EXPECT_EQ((*nodes)[0].bounds.width, 0);
  const auto cmds = rig.fake.commands();
  // The snapshot request, the tree and one box: the button was declined and the last node has no
  // DOM id.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[2], R"(DOM.getBoxModel {"backendNodeId":42})");
  rig.fake.clear();
  // The declined node's DOM id must still be remembered, because a click measures the element
  // itself and does not rely on the bounds in the tree.
  ASSERT_TRUE(rig.run(rig.session->click_element("ax_2")));
  EXPECT_EQ(rig.fake.commands().front(), R"(DOM.scrollIntoViewIfNeeded {"backendNodeId":41})");
}

TEST(ElementClicks, ClicksThatWouldHitNothingFailWithoutMouseEvents) {
  struct Case {
    bool hit;
    std::vector<double> quad;
    std::string error_start;
  };
  // Each case passes the checks it is not about. In the second the page would report a hit, but
  // the centre is at y = (2000 + 2050) / 2 = 2025, below the 720 high viewport. The third has five
  // numbers where four corners need eight.
  const Case cases[] = {
      {false, {0, 0, 100, 0, 100, 50, 0, 50}, "Input injection failed: a click at (50, 25) would not reach 'ax_2'"},
      {true, {0, 2000, 100, 2000, 100, 2050, 0, 2050}, "Input injection failed: 'ax_2' lies outside the 1280x720 viewport"},
      {true, {0, 0, 100, 0, 100}, "Platform internal error: Content quad has fewer than 8 values"},
  };
  for (const auto& c : cases) {
    Rig rig([&](const std::string& m, const Value& p) { return tree_page(m, p, c.hit, c.quad); });
    // Reading the tree must succeed in all three cases, even with the short quad. The same quad
    // becomes an error once a click depends on it.
    ASSERT_TRUE(rig.run(rig.session->get_accessibility_tree()));
    rig.fake.clear();
    auto r = rig.run(rig.session->click_element("ax_2"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << r.error().display();
    // Commands that prepare the click, such as scrolling, may have been sent. What must not appear
    // is any input event.
    for (const auto& cmd : rig.fake.commands()) EXPECT_FALSE(cmd.starts_with("Input.")) << cmd;
  }
}

TEST(ElementClicks, ASecondTreeForgetsTheIdsOfTheFirst) {
  int calls = 0;
  Rig rig([&](const std::string& m, const Value& p) {
    // The counter moves just for tree requests, because the method is compared first. The second
    // tree is empty, so an id that still worked afterwards could only be left over from the first.
    if (m == "Accessibility.getFullAXTree" && ++calls == 2) return Reply{Value::object({{"nodes", Value::array()}})};
    return tree_page(m, p, true, {0, 0, 10, 0, 10, 10, 0, 10});
  });
  ASSERT_TRUE(rig.run(rig.session->get_accessibility_tree()));
  ASSERT_TRUE(rig.run(rig.session->get_accessibility_tree()));
  // The ids must be replaced and not merged. An old id could otherwise lead typing into an element
  // that the current tree no longer lists.
  auto r = rig.run(rig.session->type_into("ax_2", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BrowserError::Kind::element_not_found);
}

TEST(Waits, EveryConditionIsLookedAtOnThePage) {
  int href_calls = 0;
  Rig rig([&](const std::string& m, const Value& p) {
    // Anything but an evaluation gets this tree, whose one node is named "Ready now". The name
    // conditions at the end are judged against it.
    if (m != "Runtime.evaluate") return Reply{Value::object({{"nodes", Value::array({Value::object(
                                                                  {{"name", Value::object({{"value", "Ready now"}})}})})}})};
    const std::string& expr = p.find("expression")->as_string();
    // The page never gets past "interactive", so waiting for it to load has to run into its limit.
    if (expr == "document.readyState") return Reply{string_result("interactive")};
    // The counter does not include readyState evaluations. The first two reads give the old
    // address and the third the new one.
    return Reply{string_result(++href_calls < 3 ? "http://a.test/" : "http://a.test/next")};
  });
  using WK = WaitCondition::Kind;
  // A zero limit looks at nothing and holds for nothing.
  for (auto kind : {WK::page_loaded, WK::url_changed, WK::element_with_name})
    EXPECT_EQ(rig.run(rig.session->wait_for({kind, "x"}, 0)), false);
  EXPECT_TRUE(rig.fake.commands().empty());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.run(rig.session->wait_for({WK::page_loaded, ""}, 250)), false);
  // A condition that does not hold must use up its whole limit and not give up after the last look
  // that fits.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Looks at about 0, 100 and 200 ms; a loaded machine may sleep past the last one, never sooner.
  EXPECT_GE(rig.fake.commands().size(), 1u);
  EXPECT_LE(rig.fake.commands().size(), 3u);

  rig.fake.clear();
  EXPECT_EQ(rig.run(rig.session->wait_for({WK::url_changed, ""}, 5000)), true);
  EXPECT_EQ(rig.fake.commands().size(), 3u);  // the start, one unchanged look, the changed one

  // An element name has to match in full, while the text condition accepts a part, here "dy n" out
  // of "Ready now". That is why the plain "Ready" below runs out its 150 ms.
  EXPECT_EQ(rig.run(rig.session->wait_for({WK::element_with_name, "Ready now"}, 5000)), true);
  EXPECT_EQ(rig.run(rig.session->wait_for({WK::a11y_contains_text, "dy n"}, 5000)), true);
  EXPECT_EQ(rig.run(rig.session->wait_for({WK::element_with_name, "Ready"}, 150)), false);
}

TEST(WaitConditions, ParseIsExact) {
  EXPECT_EQ(WaitCondition::parse("page_loaded")->kind, WaitCondition::Kind::page_loaded);
  // There is no trimming and no case folding: a trailing space or a capital letter makes the
  // condition unknown.
  EXPECT_FALSE(WaitCondition::parse("page_loaded "));
  EXPECT_FALSE(WaitCondition::parse("Page_Loaded"));
  // An empty text after the colon is accepted and kept as an empty string.
  auto empty = WaitCondition::parse("element_with_name:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, WaitCondition::Kind::element_with_name);
  EXPECT_EQ(empty->text, "");
  // The split is at the first colon, so the text itself may contain more of them.
  EXPECT_EQ(WaitCondition::parse("a11y_contains_text:a:b")->text, "a:b");
}

TEST(Cookies, BlankPagesSetByDomainWebPagesByUrlDataPagesRefuse) {
  const records::CookieParam c{"sid", "v1", "a.test", "/", true, false, "Lax"};
  {
    // The rig starts on a blank page, which has no address a cookie could belong to, so the domain
    // alone identifies it. The cookie with the same name, domain and path is deleted before the
    // new one is set, and the order matters: the other way round would remove the new cookie.
    Rig rig(ok);
    ASSERT_TRUE(rig.run(rig.session->set_cookies({c})));
    EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{
        R"(Network.deleteCookies {"domain":"a.test","name":"sid","path":"/"})",
        R"(Network.setCookies {"cookies":[{"domain":"a.test","name":"sid","path":"/","secure":true,"value":"v1"}]})"}));
  }
  {
    // On a web page its address goes into both commands, so that the deletion and the setting are
    // aimed at the same cookie.
    Rig rig(ok, "http://a.test/x");
    ASSERT_TRUE(rig.run(rig.session->set_cookies({c})));
    EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{
        R"(Network.deleteCookies {"domain":"a.test","name":"sid","path":"/","url":"http://a.test/x"})",
        R"(Network.setCookies {"cookies":[{"domain":"a.test","name":"sid","path":"/","secure":true,"url":"http://a.test/x","value":"v1"}]})"}));
  }
  {
    // The refusal has to come before the deletion is sent, hence the empty command list.
    Rig rig(ok, "data:text/html,hi");
    auto r = rig.run(rig.session->set_cookies({c}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Platform internal error: set_cookie failed: Data URL page can not have cookie");
    EXPECT_TRUE(rig.fake.commands().empty());
  }
}

TEST(Headers, OneMemberPerNameTheLastValueKept) {
  Rig rig(ok);
  // The repeated name is resolved before sending, as a JSON object holds one value per name: "2"
  // replaces "1". Network.enable must go out ahead of the headers.
  ASSERT_TRUE(rig.run(rig.session->set_extra_headers({{"X-A", "1"}, {"X-A", "2"}, {"B", "3"}})));
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{"Network.enable {}",
                                                           R"(Network.setExtraHTTPHeaders {"headers":{"B":"3","X-A":"2"}})"}));
}

TEST(LocalStorage, OriginIsCheckedHereAndAgainInTheWritingEvaluation) {
  {
    // The page belongs to another origin, so the session refuses from the address it knows and
    // sends nothing.
    Rig rig(ok, "https://other.test/page");
    auto r = rig.run(rig.session->set_local_storage("https://a.test", {{"k", "v"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Platform internal error: " + msg::origin_mismatch("https://a.test", "https://other.test/page"));
    EXPECT_TRUE(rig.fake.commands().empty());
  }
  {
    // The origins are compared, not the raw strings: the page's path and query and the caller's
    // trailing slash make no difference.
    Rig rig([](const std::string&, const Value&) { return Reply{string_result("")}; }, "https://a.test/page?q=1");
    ASSERT_TRUE(rig.run(rig.session->set_local_storage("https://a.test/", {{"k\"1", "v\n"}})));
    auto cmds = rig.fake.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].starts_with("Runtime.evaluate ")) << cmds[0];
    // The page may move to another origin between the session's own check and the moment the
    // script runs, so the script has to test its location again before it writes.
    EXPECT_NE(cmds[0].find("if (location.origin !== o) throw"), std::string::npos) << cmds[0];
    // Key and value are escaped twice, first as JavaScript strings and then as part of the JSON
    // command. The quote in the key becomes \" in the script and \\\" on the wire.
    EXPECT_NE(cmds[0].find(R"(localStorage.setItem(\"k\\\"1\", \"v\\n\"))"), std::string::npos) << cmds[0];
  }
  {
    // Before any document of the origin: written when one loads, not into the blank page.
    Rig rig([](const std::string&, const Value&) { return Reply{Value::object({{"identifier", "7"}})}; });
    ASSERT_TRUE(rig.run(rig.session->set_local_storage("https://a.test", {{"k", "v"}})));
    auto cmds = rig.fake.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].starts_with("Page.addScriptToEvaluateOnNewDocument ")) << cmds[0];
  }
}

TEST(Navigation, WaitsForTheLoadOfItsDocumentAndReportsErrorText) {
  Rig rig([](const std::string& m, const Value& p) {
    if (m != "Page.navigate") return Reply{};
    // The browser answers a failed navigation with a normal result that has an errorText member,
    // so the session must look inside the answer and not just for a protocol error.
    if (p.find("url")->as_string() == "http://bad.test/") return Reply{Value::object({{"errorText", "net::ERR_NAME_NOT_RESOLVED"}})};
    // The loaderId and frameId match those in the navigation's answer. That is how a load event is
    // tied to this document and not to an earlier one.
    Value load = Value::object({{"method", "Page.lifecycleEvent"},
                                {"sessionId", "S"},
                                {"params", Value::object({{"frameId", "F"}, {"loaderId", "L1"}, {"name", "load"}})}});
    // The address differs from the one requested, as after a redirect, and current_url must report
    // this one.
    Value nav = Value::object(
        {{"method", "Page.frameNavigated"},
         {"sessionId", "S"},
         {"params", Value::object({{"frame", Value::object({{"id", "F"}, {"url", "http://a.test/final"}})}})}});
    return Reply{Value::object({{"frameId", "F"}, {"loaderId", "L1"}}), std::nullopt, {nav, load}};
  });
  ASSERT_TRUE(rig.run(rig.session->navigate_to("http://a.test/start")));
  EXPECT_EQ(rig.session->current_url(), "http://a.test/final");  // the client's record wins
  auto bad = rig.run(rig.session->navigate_to("http://bad.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Navigation failed: net::ERR_NAME_NOT_RESOLVED");
}

TEST(Protocol, MessagesThatDoNotFitAreDroppedAndTheAnswerStillCounts) {
  Rig rig([](const std::string&, const Value&) {
    Reply r{string_result("Fine")};
    // The list covers text that is not JSON, JSON that is not an object, ids with no command
    // waiting, events whose members have the wrong type, and nesting 200 levels deep. The last one
    // would pass as an empty answer to command 1 if the text after the object were ignored.
    r.raw_before = {"{not json", "[1,2]", R"({"id":-1,"result":{}})", R"({"id":999,"result":{}})",
                    R"({"method":"Page.frameNavigated","sessionId":"S","params":{"frame":"nope"}})",
                    R"({"method":"Page.lifecycleEvent","sessionId":"S","params":{"name":5}})",
                    std::string(200, '[') + std::string(200, ']'), R"({"id":1,"result":{}} trailing)"};
    return r;
  });
  auto title = rig.run(rig.session->page_title());
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, "Fine");
}

TEST(Protocol, AnOversizedAnswerFailsItsOwnCommandAndTheConnectionGoesOn) {
  int calls = 0;
  Rig rig([&](const std::string& m, const Value&) {
    Reply r{string_result("small")};
    // An event too long to keep is dropped; the first title's own answer is too long.
    if (m == "Runtime.evaluate" && calls++ == 0) {
      // The filler alone is as long as the limit, so the message around it is sure to exceed it.
      // The same holds for the title in the answer.
      r.raw_before = {R"({"method":"Page.frameNavigated","params":{"x":")" + std::string(kRigMaxMessage, 'x') + "\"}}"};
      r.result = string_result(std::string(kRigMaxMessage, 'x'));
    }
    return r;
  });
  auto title = rig.run(rig.session->page_title());
  ASSERT_FALSE(title);
  // The error must reach the command whose answer was too long, at once and by name, and not as a
  // timeout or a lost connection.
  EXPECT_EQ(title.error().display(), "Platform internal error: the answer is larger than the 1 MiB a message may hold");
  // The second title gets the small answer, which shows that the stream was picked up again at the
  // right message after the long ones.
  auto again = rig.run(rig.session->page_title());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "small");
  ASSERT_TRUE(rig.run(rig.session->scroll_by(1)));
}

TEST(PageInput, EveryCharacterIsOneEventInOrderAndAnyFailedAnswerFailsTheStep) {
  // The answers are held until the last character's: the events go out without waiting.
  const std::string text(600, 'k');
  size_t seen = 0;
  Rig rig([&](const std::string& m, const Value&) {
    Reply r;
    if (m != "Input.dispatchKeyEvent") return r;
    ++seen;
    // The 520th answer is an error but is itself held until the end, so the characters after it
    // have already been sent when the failure is seen.
    if (seen == 520) r.error = "key refused";
    (seen % 512 == 0 || seen == text.size() + 2 ? r.release : r.hold) = true;
    return r;
  });
  auto typed = rig.run(rig.session->type_text(text + "\xc3\xa9!"));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().display(), "Input injection failed: key refused");
  auto sent = rig.fake.commands();
  // The accented character has two bytes but counts as one event, so 600 letters, that character
  // and the "!" make 602, in spite of the error in between.
  ASSERT_EQ(sent.size(), text.size() + 2);
  EXPECT_EQ(sent[0], R"(Input.dispatchKeyEvent {"text":"k","type":"char"})");
  EXPECT_EQ(sent[text.size()], "Input.dispatchKeyEvent {\"text\":\"\xc3\xa9\",\"type\":\"char\"}");
  EXPECT_EQ(sent.back(), R"(Input.dispatchKeyEvent {"text":"!","type":"char"})");
}

TEST(Protocol, AnOperationCancelledWhileItWaitsLeavesTheSessionUsable) {
  int calls = 0;
  Rig rig([&](const std::string& m, const Value&) {
    // The text is chosen before the counter moves below, so the first evaluation answers "late"
    // and the next one "second".
    Reply r{string_result(calls == 0 ? "late" : "second")};
    // The first answer is held until the second command's goes: it comes after its wait ended.
    if (m == "Runtime.evaluate") (calls++ == 0 ? r.hold : r.release) = true;
    return r;
  });
  // The first answer is held, so the 100 ms run out while the command is still waiting and the
  // operation is cancelled there.
  auto cut = rig.run(async::with_timeout(std::chrono::milliseconds(100), rig.session->page_title()));
  EXPECT_FALSE(cut);
  // The late answer is let go by this command's request. It must be matched by id and dropped, or
  // the title would come back as "late".
  auto title = rig.run(rig.session->page_title());
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, "second");
  ASSERT_TRUE(rig.run(rig.session->scroll_by(1)));
}

TEST(Protocol, AnErrorAnswerCarriesTheBrowsersMessage) {
  Rig rig([](const std::string&, const Value&) { return Reply{.error = "Cannot find context"}; });
  auto title = rig.run(rig.session->page_title());
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().display(), "Platform internal error: Cannot find context");
}

TEST(Closing, AClosedPageRefusesEverythingAndClosesOnce) {
  Rig rig(ok);
  rig.run(rig.session->close_page());
  EXPECT_EQ(rig.fake.commands(), std::vector<std::string>{"Page.close {}"});
  // Once closed, the session answers from its own state: the navigation fails without a command,
  // which the count of 1 further down confirms together with the second close.
  auto r = rig.run(rig.session->navigate_to("http://a.test/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Browser not available: Page closed");
  rig.run(rig.session->close_page());
  EXPECT_EQ(rig.fake.commands().size(), 1u);
  // Reading the address still works after closing, and the refused navigation has not changed it.
  EXPECT_EQ(rig.session->current_url(), "about:blank");
}

TEST(Screenshot, BringsThePageToTheFrontAndDecodesThePng) {
  Rig rig([](const std::string& m, const Value&) {
    return m == "Page.captureScreenshot" ? Reply{Value::object({{"data", "iVBORw0KGgo="}})} : Reply{};
  });
  auto png = rig.run(rig.session->capture_screenshot());
  ASSERT_TRUE(png);
  // The base64 text decodes to the eight bytes of the PNG signature. The hex escape ends by itself
  // before the P, which is not a hex digit.
  EXPECT_EQ(*png, std::string("\x89PNG\r\n\x1a\n", 8));
  // The tab is brought to the front before the capture, and the order of the two commands is part
  // of what is checked.
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::string>{R"(Target.activateTarget {"targetId":"T"})",
                                                           R"(Page.captureScreenshot {"format":"png"})"}));
}

TEST(Screenshot, DataThatIsNotBase64Fails) {
  Rig rig([](const std::string& m, const Value&) {
    // Asterisks are outside the base64 alphabet. The capture must report this as an error and not
    // return an empty or partial image.
    return m == "Page.captureScreenshot" ? Reply{Value::object({{"data", "***"}})} : Reply{};
  });
  auto png = rig.run(rig.session->capture_screenshot());
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().display(), "Screenshot capture failed: the image data is not base64");
}

TEST(Origins, CutAtTheFirstSlashAfterTheScheme) {
  EXPECT_EQ(url_origin("https://a.test/x/y"), "https://a.test");
  // The cut looks for a slash alone, so a query or fragment ahead of it stays in, and upper case
  // in the host is kept.
  EXPECT_EQ(url_origin("https://A.test?q#f/x"), "https://A.test?q#f");
  EXPECT_EQ(url_origin("http://a.test"), "http://a.test");
  // Without "://" there is no origin to cut out, so the result is empty and not the whole address.
  EXPECT_EQ(url_origin("about:blank"), std::nullopt);
  EXPECT_EQ(js_string("a\"\\\x01\t"), "\"a\\\"\\\\\\u0001\\t\"");
}

}  // namespace
}  // namespace vek::browser
