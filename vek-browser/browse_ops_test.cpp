// The browse-operation interpreter over a fake DevTools server: the data objects it reports,
// element ids resolved through the last observation, and what a failure leaves in place.
#include "vek-browser/detail/browse_ops.hpp"

#include <gtest/gtest.h>

#include "records/json/write.hpp"
#include "vek-browser/testing/fake_devtools.hpp"

namespace vek::browser {
namespace {

using json::Value;
using records::BrowseOp;
using namespace testing;

// A page with one button (ax_1, DOM node 7) until `broken` makes the tree request fail.
struct Page {
  // The handler keeps a reference to this Page, so setting the flag between two operations changes
  // the next answers without building a new rig.
  bool broken = false;
  Reply operator()(const std::string& m, const Value&) const {
    if (m == "Accessibility.getFullAXTree") {
      if (broken) return {.error = "tree gone"};
      auto v = [](std::string s) { return Value::object({{"value", std::move(s)}}); };
      // The root carries no backendDOMNodeId, so it takes list position 0 but cannot be clicked.
      // The button at position 1 therefore becomes ax_1.
      return {Value::object({{"nodes", Value::array({Value::object({{"role", v("RootWebArea")}}),
                                                     Value::object({{"role", v("button")}, {"name", v("OK")},
                                                                    {"backendDOMNodeId", 7}})})}})};
    }
    // The corners are (10,10), (90,10), (90,40) and (10,40), so a click aims at their average,
    // (50, 25).
    if (m == "DOM.getBoxModel")
      return {Value::object({{"model", Value::object({{"content", Value::array({10, 10, 90, 10, 90, 40, 10, 40})}})}})};
    if (m == "DOM.resolveNode") return {Value::object({{"object", Value::object({{"objectId", "o"}})}})};
    // A true value tells click_element that the button itself is hit at that point, so the click
    // goes ahead.
    if (m == "Runtime.callFunctionOn") return {Value::object({{"result", Value::object({{"value", true}})}})};
    if (m == "Runtime.evaluate") return {string_result("Title")};
    if (m == "Page.addScriptToEvaluateOnNewDocument") return {Value::object({{"identifier", "1"}})};
    // Commands such as DOM.focus or Input.dispatchMouseEvent get this empty reply, which the
    // session takes as success. Page.navigate gets it too, and without a loaderId the navigation
    // ends with no wait for a load.
    return {};
  }
};

struct Interp {
  // Only a reference to the page is captured, so the Page must outlive the Interp.
  explicit Interp(Page& page) : rig([&page](const std::string& m, const Value& p) { return page(m, p); }) {
    ctx.session = rig.session;
  }
  // Blocks until the operation ends and puts its name before the JSON data or the error text, so
  // one string comparison covers both outcomes.
  std::string run(BrowseOp op) {
    OpOutcome o = async::block_on(run_browse_op(ctx, std::move(op)));
    return std::string(o.name) + " " + (o.result ? json::to_text(*o.result) : "error: " + o.result.error());
  }
  Rig rig;
  BrowseContext ctx;
};

TEST(BrowseOps, ClickResolvesThroughTheLastObservationWhichAFailedObserveKeeps) {
  Page page;
  Interp in(page);
  // Nothing was observed yet, so el_0 stays as it is and the session's node cache has no entry for
  // it.
  EXPECT_EQ(in.run({BrowseOp::Click{"el_0"}}),
            "click error: Element not found: No cached BackendNodeId for 'el_0'. Call get_accessibility_tree() first.");
  const std::string observed = in.run({BrowseOp::Observe{}});
  EXPECT_EQ(observed, "observe " + json::to_text(Value::object(
                                       {{"element_count", 1},
                                        {"summary", "\n## Visible Text\n  (button) OK\n\n## Interactive Elements\n[el_0] button \"OK\"\n"},
                                        {"title", "Title"},
                                        {"url", "about:blank"}})));
  EXPECT_EQ(in.run({BrowseOp::Click{"el_0"}}), R"(click {"element_id":"el_0","resolved_to":"ax_1"})");
  // An ax_ id needs no translation and is echoed as both the given and the resolved id.
  EXPECT_EQ(in.run({BrowseOp::Click{"ax_1"}}), R"(click {"element_id":"ax_1","resolved_to":"ax_1"})");
  // The session replaces its id cache only after a whole tree was read, so el_0 still leads to
  // ax_1 after the failure below.
  page.broken = true;
  EXPECT_EQ(in.run({BrowseOp::Observe{}}), "observe error: Accessibility tree extraction failed: tree gone");
  EXPECT_EQ(in.run({BrowseOp::Type{"el_0", "secret text"}}), R"(type {"element_id":"el_0","resolved_to":"ax_1"})");
}

TEST(BrowseOps, DataObjectsEchoTheOperation) {
  Page page;
  Interp in(page);
  EXPECT_EQ(in.run({BrowseOp::Scroll{-300}}), R"(scroll {"delta_y":-300})");
  // Drops the commands recorded so far, so that index 0 below is the key press and not the scroll.
  in.rig.fake.clear();
  EXPECT_EQ(in.run({BrowseOp::Keypress{"k", {"Shift", "Hyper", "CMD"}}}), R"(keypress {"key":"k","modifiers":["Shift","Hyper","CMD"]})");
  // The mask is 8 for shift plus 4 for meta. "Hyper" adds nothing here although the answer still
  // echoes it.
  EXPECT_EQ(in.rig.fake.commands()[0], R"(Input.dispatchKeyEvent {"key":"k","modifiers":12,"type":"keyDown"})");
  EXPECT_EQ(in.run({BrowseOp::SetExtraHeaders{}}), R"(set_extra_headers {"headers_set":0})");
  EXPECT_EQ(in.run({BrowseOp::Wait{"Page_Loaded", 1000}}), "wait error: unknown wait condition: Page_Loaded");
  // A timeout of 0 has run out before the page is asked. That is a result with success false, not
  // an error.
  EXPECT_EQ(in.run({BrowseOp::Wait{"url_changed", 0}}), R"(wait {"condition":"url_changed","success":false})");
  // The page is still blank, so the items are registered for a later document. The origin is
  // echoed as given, path included.
  EXPECT_EQ(in.run({BrowseOp::SetLocalStorage{"https://A.test/x", {{"a", "1"}, {"b", "2"}}}}),
            R"(set_local_storage {"items_set":2,"origin":"https://A.test/x"})");
  EXPECT_EQ(in.run({BrowseOp::Navigate{"http://a.test/"}}), R"(navigate {"url":"http://a.test/"})");
}

TEST(BrowseOps, ModifierNamesAreLowerCasedAndUnknownOnesSkipped) {
  // Order and repeats are kept: nine names go in, "hyper" drops out, and eight modifiers remain.
  EXPECT_EQ(parse_key_modifiers({"SHIFT", "ctrl", "Control", "alt", "Meta", "cmd", "COMMAND", "hyper", "shift"}),
            (std::vector<KeyModifier>{KeyModifier::shift, KeyModifier::control, KeyModifier::control, KeyModifier::alt,
                                      KeyModifier::meta, KeyModifier::meta, KeyModifier::meta, KeyModifier::shift}));
  EXPECT_TRUE(parse_key_modifiers({}).empty());
}

}  // namespace
}  // namespace vek::browser
