// The boxes of a page's tree on a real headless Chromium are those the box model gives, node by
// node and to the last bit, on pages of many kinds of layout, scrolled and not; every box the
// layout snapshot vouches for is the box model's; and the observation made of a tree whose boxes
// perception does not use were left out is the one made of every node's box model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vek-base/async/asio.hpp"
#include "vek-browser/detail/chromium.hpp"
#include "vek-browser/detail/devtools_client.hpp"
#include "vek-browser/detail/launcher.hpp"
#include "vek-browser/detail/layout_snapshot.hpp"
#include "vek-browser/perception/pipeline.hpp"

namespace vek::browser {
namespace {

namespace asio = boost::asio;
using json::Value;

// Compares exactly, without tolerance, the node boxes that the session's accessibility tree,
// DOM.getBoxModel and the layout snapshot give for one page. start() launches the browser,
// attaches to a page and returns the session together with the client under it, so the test can
// put raw protocol questions beside the session's own. The test loads a page as a data URL,
// measures it unscrolled and then scrolled, and pairs tree nodes with DOM nodes through ids made
// from list positions. Both sets of boxes then go through perceive_page, whose results must agree.
// No step moves the page between the readings that are compared.
constexpr uint32_t kWidth = 1280, kHeight = 720;

// Boxes of every kind: paddings in several units, borders, scrollers, transforms, zoom, inline
// runs over lines and around blocks, tables, columns, writing modes, form controls, SVG, a
// frame, shadow DOM, text with glyphs that overhang, pseudo elements, and content far down.
constexpr const char* kKinds = R"html(<!doctype html><html><head><title>Kinds</title><style>
body { font-family: serif; margin: 7.3px; }
.em { padding: 0.7em 1.3em; border: 3px solid red; font-size: 13.333px; }
.pct { padding: 3% 7%; width: 37.7%; }
.calc { padding: calc(1px + 0.37em); border-left: 0.5px solid; border-top: 1.6px dotted; }
.scroll { overflow: auto; height: 60px; width: 200px; padding: 5px; border: 2px solid; }
.hidden { overflow: hidden; height: 30px; padding: 2px; }
.gutter { scrollbar-gutter: stable; overflow: hidden; height: 30px; }
.tr { transform: rotate(7deg) translate(3px, 4px); }
.zoom { zoom: 1.5; padding: 3px; }
.inline { padding: 3px 9px; border: 2px solid blue; }
.italic { font-style: italic; font-size: 31px; }
.shadow { text-shadow: 3px 3px 4px #000; }
.under { text-decoration: underline wavy; text-underline-offset: 7px; }
.multi { column-count: 2; }
.rtl { direction: rtl; overflow-y: scroll; height: 40px; }
.vert { writing-mode: vertical-rl; height: 120px; padding: 4px 8px; border: 1px solid; }
.flex { display: flex; gap: 3.3px; padding: 1.1px; }
.grid { display: grid; grid-template-columns: 1fr 2fr 1.3fr; padding: 0.4px; }
.sticky { position: sticky; top: 0; background: #eee; }
.fixed { position: fixed; right: 11.5px; bottom: 13.25px; padding: 2.5px; }
.abs { position: absolute; left: 33.3px; top: 1200.7px; }
.before::before { content: "Before text "; padding: 2px; display: inline-block; }
.fl::first-letter { font-size: 2em; float: left; }
.ell { width: 80px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.neg { margin-left: -3.5px; position: relative; top: 0.3px; left: 0.7px; }
td { padding: 4.5px; vertical-align: middle; height: 40px; }
table.col { border-collapse: collapse; } table.col td { border: 3px solid; }
tr.padded { padding: 3px; border: 2px solid; }
</style></head><body>
<h1>Heading with &Aacute;j&eacute; ffi ligatures</h1>
<p class="em">Em padded paragraph <b>bold</b> <i>italic jumps</i> text</p>
<div class="pct" role="group" aria-label="Percent group">percent padding <button>Pct</button></div>
<div class="calc"><span class="inline">inline padded span long enough to wrap around the line, and on and on and on
and on and on and on and on and on and on and on and on and on and on and on and on and on to a second line</span></div>
<div class="scroll" role="region" aria-label="Scroller">scroll content<br>line 2<br>line 3<br>line 4<br>line 5<button>In scroller</button></div>
<div class="hidden" role="region" aria-label="Hidden overflow">hidden overflow text</div>
<div class="gutter" role="region" aria-label="Gutter">gutter text</div>
<div class="tr"><button>Rotated</button> rotated text</div>
<div class="zoom"><button>Zoomed</button> zoomed text</div>
<p><a href="#x" class="under">Underlined wavy link</a> and <span class="italic">fjord italic</span> <span class="shadow">shadowed</span></p>
<div class="multi"><p>Column one text that flows</p><p>Column two text that flows</p><button>Col button</button></div>
<div class="rtl">rtl scrolling text<br>more<br>more<br>more</div>
<div class="vert">vertical text here <button>Vert</button></div>
<div class="flex"><button>F1</button><button style="padding:1.37px">F2</button><input aria-label="Flex input" value="hello">
<select aria-label="Choose"><option>One</option><option>Two</option></select></div>
<div class="grid"><span>g1</span><span>g2</span><label><input type="checkbox"> Check me</label>
<label><input type="radio" name="r"> Radio</label><textarea aria-label="Area">text area</textarea><input type="range" aria-label="Range"></div>
<div class="sticky">Sticky header</div>
<div class="fixed"><button>Fixed button</button></div>
<div class="abs"><a href="#abs">Absolute link</a></div>
<div style="display: contents"><button>In contents</button></div>
<table><tr class="padded"><td>Cell one</td><td><button>Cell button</button></td></tr><tr><td colspan=2>Wide cell</td></tr></table>
<table class="col"><tr><td>Collapsed</td><td>Cells</td></tr></table>
<ul><li>First item</li><li>Second <a href="#">item link</a></li></ul>
<fieldset><legend>Legend</legend><input aria-label="In fieldset" placeholder="placeholder text"></fieldset>
<details open><summary>Summary</summary>Details body</details>
<svg width="50" height="30" role="img" aria-label="Svg pic"><rect x="3" y="4" width="20" height="10"/><text x="5" y="25">svg text</text></svg>
<p class="before">after before</p><p class="fl">First letter paragraph</p>
<div class="ell">Ellipsis that is much too long for its box</div>
<div class="neg"><button>Negative</button></div>
<p>Text <a href="#">inline <b>bold link</b> text</a> end, <a href="#"><div>Block in link</div></a>
<a href="#"><br>Break in link</a> and <span role="checkbox" aria-checked="true" tabindex="0">Span check</span>.</p>
<div role="button" tabindex="0" style="display:inline-block;padding:3px 5px;border:1px solid">Div button</div>
<math><mi>x</mi><mo>=</mo><mn>2</mn></math>
<button disabled>Disabled</button> <button><img alt="icon" width="10" height="10"
src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"> Icon button</button>
<p style="font-size: 0.6px">tiny text</p>
<iframe srcdoc="<button>Frame button</button><p>frame text</p>" width="200" height="60"></iframe>
<p style="margin-left: 10.015625px; padding-left: 0.1em; font-size: 15px">odd offsets</p>
<p style="padding: 0.3px 0.995px; border: 1.5px solid">fractional padding</p>
<div style="height: 2000px">Tall</div>
<div style="content-visibility: auto"><p>Far below</p><button>Far button</button></div>
<div id="host"></div><div id="slots"><button>Slotted</button> slotted text</div>
<script>
document.getElementById('host').attachShadow({mode: 'open'}).innerHTML =
  '<style>p{padding:2.25px}</style><p>shadow text</p><button>Shadow button</button>';
document.getElementById('slots').attachShadow({mode: 'open'}).innerHTML =
  '<p>before</p><div style="transform: scale(1.5)"><slot></slot></div>';
</script></body></html>)html";

// The count n is of the children, four to a row, and a remainder is dropped. For 2000 that is 500
// rows, or 2500 elements once the row divs are added, which is the least number of snapshot boxes
// the test accepts for this page.
std::string many_elements(int n) {
  std::string body;
  for (int i = 0; i < n / 4; ++i)
    body += fmt::format(R"(<div><button>Button {0}</button><a href="#{0}">Link {0}</a><input aria-label="Field {0}"><span>Text {0}</span></div>)", i);
  return "<!doctype html><title>Many</title><body>" + body + "</body>";
}

// Percent-encodes all but a short list of characters, byte by byte, so UTF-8 text passes through
// and is decoded by the charset named in the prefix. Left raw, a '#' would start the fragment and
// cut the page short there, and newlines would be dropped by URL parsing. '#' becomes %23 and a
// newline %0A.
std::string data_url(std::string_view html) {
  std::string url = "data:text/html;charset=utf-8,";
  // The byte is taken as unsigned because isalnum is undefined for negative values, which a plain
  // char can hold for non-ASCII text.
  for (unsigned char c : html) {
    if (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_' || c == '<' || c == '>' || c == '/' || c == '=')
      url += static_cast<char>(c);
    else
      url += fmt::format("%{:02X}", c);
  }
  return url;
}

// Members are destroyed in reverse order, so the session and this handle on the client are
// released before the process handle.
struct Browser {
  std::unique_ptr<BrowserProcess> process;
  std::shared_ptr<DevToolsClient> client;
  std::string session_id;
  std::shared_ptr<ChromiumSession> session;
};

// A browser with one page, driven by a session over a connection the test can also use.
asio::awaitable<std::expected<Browser, std::string>> start() {
  using Failed = std::unexpected<std::string>;
  // Each step of the start depends on the one before, so the first failure ends the coroutine with
  // that step's error.
  auto config = launch_config(kWidth, kHeight, {"--headless=new"});
  if (!config) co_return Failed(config.error());
  auto process = co_await BrowserProcess::start(std::move(*config));
  if (!process) co_return Failed(process.error());
  auto client = co_await DevToolsClient::connect((*process)->devtools_port(), (*process)->devtools_path());
  if (!client) co_return Failed(client.error());
  // The page starts blank so that the viewport and events can be set up before any test content is
  // loaded.
  auto target = co_await (*client)->call("Target.createTarget", Value::object({{"url", "about:blank"}}));
  if (!target) co_return Failed(target.error());
  const std::string target_id = target->find("targetId")->as_string();
  // With flatten set, the page's commands travel over this same connection and are told apart by
  // the session id, which is why later calls pass it.
  auto attached =
      co_await (*client)->call("Target.attachToTarget", Value::object({{"targetId", target_id}, {"flatten", true}}));
  if (!attached) co_return Failed(attached.error());
  const std::string session_id = attached->find("sessionId")->as_string();
  (*client)->track_page(session_id, "about:blank");
  // The commands are awaited one by one, so all three have been answered before the session
  // exists. The loop takes each pair by copy: the elements of an initializer list are const, and
  // params could not be moved out of them.
  for (auto [method, params] : {std::pair<const char*, Value>{"Page.enable", Value::object()},
                                {"Page.setLifecycleEventsEnabled", Value::object({{"enabled", true}})},
                                {"Emulation.setDeviceMetricsOverride",
                                 Value::object({{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}})}}) {
    auto r = co_await (*client)->call(method, std::move(params), session_id);
    if (!r) co_return Failed(r.error());
  }
  // The session is given the same client and the same viewport size as the emulation above, so its
  // idea of the page matches what the browser lays out.
  auto session = std::make_shared<ChromiumSession>(PageHandle{*client, session_id, target_id}, std::nullopt, kWidth, kHeight);
  co_return Browser{std::move(*process), *client, session_id, std::move(session)};
}

// What the box model answers for a node, read as the tree reads it.
Bounds box_model(const CdpAnswer& a) {
  // A failed answer and an answer without a content quad both end as the zero box. The protocol
  // answers with an error for a node that has no layout, so this is an ordinary case here.
  const Value* model = a ? a->find("model") : nullptr;
  const Value* q = model ? model->find("content") : nullptr;
  if (!q || !q->is_array() || q->as_array().size() < 8) return {};
  auto at = [&](size_t i) { return q->as_array()[i].as_f64(); };
  // The quad lists four corners as x, y pairs, clockwise from the top left. The width is the
  // second corner's x less the first's, the height the third corner's y less the first's. The quad
  // 10,20, 110,20, 110,70, 10,70 gives x 10, y 20, width 100, height 50. A turned box can make a
  // difference negative, which becomes 0.
  return {at(0), at(1), std::max(at(2) - at(0), 0.0), std::max(at(5) - at(1), 0.0)};
}

// Callers match the result to backends by position, which relies on call_all answering in the
// order asked. A failed answer still adds a zero box, so the later ones do not shift.
std::vector<Bounds> box_models(Browser& b, const std::vector<int64_t>& backends) {
  std::vector<DevToolsClient::Command> asks;
  for (int64_t id : backends) asks.push_back({"DOM.getBoxModel", Value::object({{"backendNodeId", id}})});
  std::vector<Bounds> out;
  for (const auto& a : async::block_on(b.client->call_all(std::move(asks), b.session_id))) out.push_back(box_model(a));
  return out;
}

// EXPECT_EQ on doubles demands equality, where EXPECT_DOUBLE_EQ would let the last bits differ.
// Being an EXPECT, a mismatch is reported and the remaining nodes are still compared.
void expect_same(const Bounds& got, const Bounds& want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
}

TEST(TreeBoxes, EveryNodeHasTheBoxModelsBoxAndTheSnapshotVouchesOnlyForTrueBoxes) {
  // The configuration is made only to learn whether a browser can be launched, and is then
  // dropped; start() makes its own.
  if (!launch_config(kWidth, kHeight, {})) GTEST_SKIP() << "needs chromium";
  auto started = async::block_on(async::spawn(start()).join());
  ASSERT_TRUE(started) << started.error();
  Browser& b = *started;
  async::block_on(b.session->set_command_timeout(std::chrono::seconds(60)));
  const std::pair<const char*, std::string> pages[] = {{"kinds", kKinds}, {"many", many_elements(2000)}};
  for (const auto& [page, html] : pages) {
    ASSERT_TRUE(async::block_on(b.session->navigate_to(data_url(html))));
    // The unscrolled round must come first. The page is loaded once for both, so scroll offsets
    // set in the second round would otherwise still be there in the first.
    for (bool scrolled : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", page, scrolled ? ", scrolled" : ""));
      if (scrolled) {
        // Inner scrollers are moved along with the page, since the boxes of their contents shift
        // with them. querySelectorAll does not enter shadow trees or frames, so scrollers in there
        // keep their offsets.
        auto r = async::block_on(b.client->call(
            "Runtime.evaluate",
            Value::object({{"expression",
                            "scrollTo(0, 137); for (const e of document.querySelectorAll('*'))"
                            " if (e.scrollHeight > e.clientHeight) e.scrollTop = 23;"}}),
            b.session_id));
        ASSERT_TRUE(r) << r.error();
      }
      // The tree as the browser gives it before any snapshot of this page, for the DOM node of
      // each of its nodes; the session's tree has the same nodes.
      auto tree = async::block_on(b.client->call("Accessibility.getFullAXTree", Value::object(), b.session_id));
      ASSERT_TRUE(tree) << tree.error();
      auto nodes = async::block_on(b.session->get_accessibility_tree());
      ASSERT_TRUE(nodes) << nodes.error().display();
      // Maps a tree id to its DOM node. The id counts positions in the full list, ignored nodes
      // included: of three nodes with the second ignored, the unignored ids are ax_0 and ax_2.
      std::map<std::string, int64_t> backend;
      std::vector<std::string> unignored;
      const auto& list = tree->find("nodes")->as_array();
      for (size_t i = 0; i < list.size(); ++i) {
        if (const Value* id = list[i].find("backendDOMNodeId")) backend[fmt::format("ax_{}", i)] = id->as_i64();
        if (!list[i].find("ignored")->as_bool()) unignored.push_back(fmt::format("ax_{}", i));
      }
      // The session must number its nodes the same way. If it did not, the boxes below would be
      // compared between different nodes, so a mismatch stops the test.
      ASSERT_EQ(nodes->size(), unignored.size());
      for (size_t i = 0; i < unignored.size(); ++i) ASSERT_EQ((*nodes)[i].id, unignored[i]);
      std::vector<int64_t> asked;
      std::vector<const AccessibilityNode*> with_dom;
      for (const auto& n : *nodes) {
        auto it = backend.find(n.id);
        // There is no DOM node to ask about, so the session must have left the box at zero.
        if (it == backend.end()) {
          expect_same(n.bounds, {});
          continue;
        }
        // The two lists grow together, so the answer at position i belongs to with_dom[i]. The
        // pointers lead into *nodes, which is not changed after this.
        asked.push_back(it->second);
        with_dom.push_back(&n);
      }
      const auto want = box_models(b, asked);
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} {} {}", with_dom[i]->id, with_dom[i]->role, with_dom[i]->name.value_or("")));
        expect_same(with_dom[i]->bounds, want[i]);
      }
      // The observation, of the tree an observation asks for and of every node's box model.
      auto observed = async::block_on(b.session->get_accessibility_tree(uses_box));
      ASSERT_TRUE(observed) << observed.error().display();
      // A copy, because with_dom still points into the original and its ids are read while the
      // boxes are replaced.
      std::vector<AccessibilityNode> every = *nodes;
      // One pass is enough because with_dom keeps the order of the tree. If the second of three
      // nodes has no DOM node, want[0] goes to the first and want[1] to the third, while the
      // second keeps the zero box checked above.
      for (size_t i = 0, k = 0; i < every.size(); ++i)
        if (k < with_dom.size() && with_dom[k]->id == every[i].id) every[i].bounds = want[k++];
      // Both calls get the same first and last arguments, so a difference can come only from the
      // nodes.
      const PageObservation got = perceive_page({}, *observed, "u"), old = perceive_page({}, every, "u");
      EXPECT_EQ(render_observation(got), render_observation(old));
      EXPECT_EQ(got.fingerprint, old.fingerprint);
      // The sizes are asserted rather than expected, because the loop indexes both lists by one
      // counter.
      ASSERT_EQ(got.elements.size(), old.elements.size());
      for (size_t i = 0; i < got.elements.size(); ++i) {
        SCOPED_TRACE(old.elements[i].id);
        EXPECT_EQ(got.elements[i].ax_node_id, old.elements[i].ax_node_id);
        expect_same(got.elements[i].bounds, old.elements[i].bounds);
        EXPECT_EQ(got.elements[i].confidence, old.elements[i].confidence);
      }
      ASSERT_EQ(got.visible_text.size(), old.visible_text.size());
      for (size_t i = 0; i < got.visible_text.size(); ++i) expect_same(got.visible_text[i].bounds, old.visible_text[i].bounds);
      // The snapshot's own boxes, of nodes in the tree or not.
      auto snapshot = async::block_on(b.client->call("DOMSnapshot.captureSnapshot", layout_snapshot_params(), b.session_id));
      ASSERT_TRUE(snapshot) << snapshot.error();
      const LayoutSnapshot layout = read_layout_snapshot(*snapshot);
      std::vector<int64_t> vouched;
      // Only nodes the snapshot has a box for are asked about. One it leaves out is no failure
      // here, so the check runs one way: what it gives must be true.
      for (const auto& [id, box] : layout.boxes) vouched.push_back(id);
      const auto truth = box_models(b, vouched);
      // vouched fixes the order of the questions, so truth[i] is the box model of vouched[i]
      // whatever order the container of boxes has.
      for (size_t i = 0; i < vouched.size(); ++i) {
        SCOPED_TRACE(vouched[i]);
        expect_same(layout.boxes.at(vouched[i]), truth[i]);
      }
      // The plain page's boxes come from the snapshot: its rows, buttons, links, fields and spans.
      if (std::string_view(page) == "many") EXPECT_GE(layout.boxes.size(), 2500u);
    }
  }
  // The page is closed through the connection, so this has to come before the client itself is
  // closed.
  async::block_on(b.session->close_page());
  b.client->close();
}

}  // namespace
}  // namespace vek::browser
