// Page perception: which nodes become elements, their order and kinds, the signals, the
// fingerprint and the rendered text.
#include "vek-browser/perception/pipeline.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace vek::browser {
namespace {

// The default box is wider and higher than the minimum element size, so tests that pass no box
// aren't affected by the size filter. Nodes that share it tie on position and keep the order they
// were passed in.
AccessibilityNode node(std::string id, std::string role, std::optional<std::string> name, Bounds b = {10, 10, 50, 20}) {
  AccessibilityNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.bounds = b;
  return n;
}

// The empty braces stand for a default PerceptionPipeline, so these tests run with a minimum
// element size of 1.0.
PageObservation perceive(const std::vector<AccessibilityNode>& nodes) { return perceive_page({}, nodes, "http://x/"); }

// Computes the digest straight from OpenSSL, so the tests can spell out the expected fingerprint
// text instead of an opaque hash. Two digits per byte keep leading zeros, giving 64 characters for
// the 32 bytes.
std::string sha256_hex(std::string_view s) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
  std::string h;
  for (unsigned i = 0; i < len; ++i) h += fmt::format("{:02x}", out[i]);
  return h;
}

TEST(Perception, EmptyPageRendersBothHeadingsOnly) {
  auto o = perceive({});
  EXPECT_EQ(render_observation(o), "\n## Visible Text\n\n## Interactive Elements\n");
  EXPECT_TRUE(o.elements.empty());
  // With no elements the hashed text is the signals part alone; an absent page type is written as
  // "none" and the score with two decimals.
  EXPECT_EQ(o.fingerprint, sha256_hex("mo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));
  EXPECT_EQ(o.id.size(), 36u);
}

TEST(Perception, SizeAndContainerFilter) {
  // One short side is enough to drop a node: 0.5 wide fails although it is 40 high. The limit
  // itself passes, as the 1 by 1 button shows. Both generic nodes have the same box, so only the
  // name decides between them.
  auto o = perceive({node("ax_0", "button", "thin", {0, 0, 0.5, 40}),
                     node("ax_1", "button", "dot", {5, 5, 1, 1}),
                     node("ax_2", "generic", std::nullopt),
                     node("ax_3", "generic", "named box")});
  ASSERT_EQ(o.elements.size(), 2u);
  EXPECT_EQ(*o.elements[0].ax_node_id, "ax_1");
  EXPECT_EQ(o.elements[1].kind.text(), "container");
  EXPECT_EQ(*o.elements[1].ax_node_id, "ax_3");
}

TEST(Perception, TheBoxesOfNodesItDoesNotUseChangeNothing) {
  EXPECT_FALSE(uses_box(node("ax_0", "generic", std::nullopt)));
  // "WebArea" counts as a container, while "RootWebArea" below does not: it maps to an `other`
  // kind, so its box matters even without a name.
  EXPECT_FALSE(uses_box(node("ax_0", "WebArea", std::nullopt)));
  EXPECT_TRUE(uses_box(node("ax_0", "Group", "named")));
  EXPECT_TRUE(uses_box(node("ax_0", "button", std::nullopt)));
  EXPECT_TRUE(uses_box(node("ax_0", "RootWebArea", std::nullopt)));
  EXPECT_TRUE(uses_box(node("ax_0", "StaticText", "text")));
  std::vector<AccessibilityNode> nodes{
      node("ax_0", "RootWebArea", "Page", {0, 0, 1280, 720}), node("ax_1", "generic", std::nullopt, {0, 0, 1280, 30}),
      node("ax_2", "button", "Go", {10, 5, 40, 20}),           node("ax_3", "StaticText", "Go", {14, 8, 30, 15}),
      node("ax_4", "group", std::nullopt, {0, 40, 600, 30}),   node("ax_5", "section", "Named", {0, 40, 600, 30}),
      node("ax_6", "div", std::nullopt, {0, 0, 0.5, 0.5}),     node("ax_7", "link", std::nullopt, {3, 50, 20, 10})};
  const auto before = perceive(nodes);
  // Wipes exactly the boxes that perception claims to ignore. If one still reached the size
  // filter, the sort or the text, the second observation would differ from the first.
  for (auto& n : nodes)
    if (!uses_box(n)) n.bounds = {};
  const auto after = perceive(nodes);
  EXPECT_EQ(render_observation(after), render_observation(before));
  EXPECT_EQ(after.fingerprint, before.fingerprint);
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(after.elements.size(), before.elements.size());
  for (size_t i = 0; i < after.elements.size(); ++i) {
    EXPECT_EQ(after.elements[i].ax_node_id, before.elements[i].ax_node_id);
    EXPECT_EQ(after.elements[i].bounds.y, before.elements[i].bounds.y);
    EXPECT_EQ(after.elements[i].confidence, before.elements[i].confidence);
  }
  EXPECT_EQ(after.visible_text.size(), before.visible_text.size());
}

TEST(Perception, KindsFollowLowerCasedRoles) {
  EXPECT_EQ(element_kind_from_role("StaticText").text(), "text");
  EXPECT_EQ(element_kind_from_role("RootWebArea").text(), "other:rootwebarea");
  // An empty role is not an error: it becomes `other` with nothing after the colon.
  EXPECT_EQ(element_kind_from_role("").text(), "other:");
  EXPECT_EQ(element_kind_from_role("MenuItemCheckBox").text(), "menu_item");
  EXPECT_FALSE(element_kind_from_role("menu").interactive());
  EXPECT_TRUE(element_kind_from_role("tab").interactive());
}

TEST(Perception, InteractiveFirstThenTopToBottomThenLeftToRight) {
  // The heading has the smallest y yet comes last, since being interactive outranks position. Left
  // and Right share y 100, so x decides (100 before 300). The twins have identical boxes and must
  // stay in input order, which keeps the numbering repeatable.
  auto o = perceive({node("ax_0", "heading", "Top", {0, 10, 100, 20}),
                     node("ax_1", "link", "Low link", {0, 500, 100, 20}),
                     node("ax_2", "button", "Right", {300, 100, 50, 20}),
                     node("ax_3", "button", "Left", {100, 100, 50, 20}),
                     node("ax_4", "button", "Twin A", {100, 200, 50, 20}),
                     node("ax_5", "button", "Twin B", {100, 200, 50, 20})});
  std::vector<std::string> order;
  for (const auto& e : o.elements) order.push_back(*e.ax_node_id + "=" + e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"ax_3=el_0", "ax_2=el_1", "ax_4=el_2", "ax_5=el_3", "ax_1=el_4",
                                             "ax_0=el_5"}));
  EXPECT_EQ(find_element(o, "el_1")->ax_node_id, "ax_2");
  // Lookup goes by the assigned element id only; an accessibility node id finds nothing, and
  // neither does el_6, one past the last of six elements.
  EXPECT_EQ(find_element(o, "ax_2"), nullptr);
  EXPECT_EQ(find_element(o, "el_6"), nullptr);
}

TEST(Perception, ConfidenceRule) {
  // The paragraph lies above the button (y 0 against 200), but the button is interactive and
  // therefore takes index 0.
  auto o = perceive({node("ax_0", "button", "OK", {100, 200, 80, 30}), node("ax_1", "paragraph", std::nullopt, {0, 0, 5, 5})});
  EXPECT_NEAR(o.elements[0].confidence, 0.97f, 1e-6);
  EXPECT_NEAR(o.elements[1].confidence, 0.72f, 1e-6);
}

TEST(Perception, Signals) {
  struct Case {
    std::vector<AccessibilityNode> nodes;
    bool modal, cookie, error, loading;
    std::optional<std::string> type;
  };
  // Signals come from roles as well as names: a nameless dialog, alert or progressbar is enough,
  // and so is cookie wording on a plain generic node. The search text wins over the "Sign in"
  // button, and "FAILED" matches whatever its case. One node can set two signals, as the payment
  // text gives both an error and a page type.
  const Case cases[] = {
      {{node("a", "generic", "Accept all cookies")}, false, true, false, false, std::nullopt},
      {{node("a", "dialog", std::nullopt)}, true, false, false, false, std::nullopt},
      {{node("a", "alert", std::nullopt), node("b", "progressbar", std::nullopt)}, false, false, true, true, std::nullopt},
      {{node("a", "text", "Search results for shoes"), node("b", "button", "Sign in")}, false, false, false, false,
       "search_results"},
      {{node("a", "text", "Log in with password")}, false, false, false, false, "login"},
      {{node("a", "text", "Payment FAILED")}, false, false, true, false, "checkout"},
  };
  for (const auto& c : cases) {
    auto s = perceive(c.nodes).signals;
    EXPECT_EQ(s.modal, c.modal);
    EXPECT_EQ(s.cookie_banner, c.cookie);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.loading, c.loading);
    EXPECT_EQ(s.page_type, c.type);
  }
}

TEST(Perception, FingerprintOfOneButtonAndStability) {
  std::vector<AccessibilityNode> nodes{node("ax_0", "button", "OK")};
  auto a = perceive(nodes), b = perceive(nodes);
  // Id, kind, name and flags are joined without separators, and the signals follow directly. The
  // box isn't part of the text, so a shift that leaves the order and numbering alone keeps the
  // fingerprint.
  EXPECT_EQ(a.fingerprint, sha256_hex("el_0buttonOKen:true,fo:false,se:false,ch:none,ex:none,ro:false,rq:false"
                                      "mo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  // The observation id is new on each call even for identical nodes, so only the fingerprint can
  // tell whether a page changed.
  EXPECT_NE(a.id, b.id);
}

TEST(Perception, RenderingExampleWithModal) {
  // The dialog's empty box keeps it out of the elements, yet the modal line still appears: signals
  // don't depend on the size filter. The heading is topmost but is listed after the button and
  // link, and the nameless image gets no line.
  auto o = perceive({node("ax_0", "dialog", std::nullopt, {0, 0, 0, 0}), node("ax_1", "button", "Sign in", {10, 10, 80, 30}),
                     node("ax_2", "link", "Help", {10, 50, 40, 20}), node("ax_3", "heading", "Welcome back", {10, 0, 200, 30}),
                     node("ax_4", "img", std::nullopt, {10, 300, 40, 40})});
  EXPECT_EQ(render_observation(o),
            "\xe2\x9a\xa0 Modal dialog present\n\n## Visible Text\n  (button) Sign in\n  (link) Help\n  (text) Welcome back\n"
            "\n## Interactive Elements\n[el_0] button \"Sign in\"\n[el_1] link \"Help\"\n");
  EXPECT_EQ(o.visible_text.size(), 1u);
}

TEST(Perception, VisibleTextNamesAreTrimmedDedupedAndCut) {
  // These lengths straddle the limit of 80: 80 characters stay whole, while 81 and 100 are cut to
  // 77 plus three dots. " OK " and " OK" are equal once trimmed and give one line, and the
  // single-character "A" gives none.
  std::string a100(100, 'a'), b81(81, 'b'), c80(80, 'c');
  auto o = perceive({node("1", "heading", " OK "), node("2", "heading", "A"), node("3", "heading", " OK"),
                     node("4", "heading", a100), node("5", "heading", b81), node("6", "heading", c80)});
  EXPECT_EQ(render_observation(o), "\n## Visible Text\n  (text) OK\n  (text) " + std::string(77, 'a') + "...\n  (text) " +
                                       std::string(77, 'b') + "...\n  (text) " + c80 + "\n\n## Interactive Elements\n");
}

TEST(Perception, InteractiveSectionCutsNamesSkipsDisabledAndCapsAtFifty) {
  std::vector<AccessibilityNode> nodes;
  // Names in this section have a shorter limit of 40, so 41 characters become 37 plus three dots.
  nodes.push_back(node("long", "button", std::string(41, 'x'), {0, 0, 10, 10}));
  // At y 1 this button sorts second and takes el_1. Being disabled hides it from the interactive
  // section but doesn't free its number, and its name still shows as visible text.
  auto off = node("off", "button", "Off", {0, 1, 10, 10});
  off.disabled = true;
  nodes.push_back(off);
  nodes.push_back(node("flat", "button", "Flat", {0, 2, 10, 0}));  // dropped as an element by its size
  // These take el_2 to el_53. With el_0 that makes 53 enabled buttons; the cap of 50 shows el_0
  // and el_2 to el_50, leaving the 3 that the closing line counts.
  for (int i = 0; i < 52; ++i) nodes.push_back(node(fmt::format("b{}", i), "button", std::nullopt, {0, 10.0 + i, 10, 10}));
  const std::string text = render_observation(perceive(nodes));
  EXPECT_NE(text.find("[el_0] button \"" + std::string(37, 'x') + "...\"\n"), std::string::npos);
  EXPECT_EQ(text.find("[el_1] button \"Off\""), std::string::npos);
  EXPECT_NE(text.find("  (button) Off\n"), std::string::npos);
  // A nameless button at el_2 also proves that "Flat", which would have sorted third, was dropped
  // before numbering.
  EXPECT_NE(text.find("[el_2] button\n"), std::string::npos);
  EXPECT_NE(text.find("[el_50] button\n"), std::string::npos);
  EXPECT_EQ(text.find("[el_51]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[el_50] button\n  ... and 3 more interactive elements\n"));
}

}  // namespace
}  // namespace vek::browser
