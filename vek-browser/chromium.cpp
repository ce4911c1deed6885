// The page operations of a Chromium session as DevTools Protocol commands.
#include "vek-browser/detail/chromium.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-browser/detail/devtools_client.hpp"
#include "vek-browser/detail/launcher.hpp"
#include "vek-browser/detail/layout_snapshot.hpp"

namespace vek::browser {

namespace asio = boost::asio;
using K = BrowserError::Kind;
using json::Value;

namespace {

// The pause between two looks of wait_for, counted from the end of a look: one that takes 50 ms is
// followed by the next about 150 ms after it began.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr size_t kKeysInFlight = 512;  // key events sent before their answers are looked at
constexpr size_t kBoxesPerBatch = 256;  // box requests sent together
constexpr auto kProbeLimit = std::chrono::milliseconds(2000);  // for an answer from a page that stalled

std::unexpected<BrowserError> err(K kind, std::string detail) { return std::unexpected(browser_error(kind, std::move(detail))); }

// Null both for a missing key and for a value that is not a string. The pointer leads into `v`, so
// it is good only while `v` lives unchanged.
const std::string* string_at(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The string `value` of a protocol AX value object ({"type", "value"}).
std::optional<std::string> ax_string(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  if (!v || !v->is_object()) return std::nullopt;
  const std::string* s = string_at(*v, "value");
  // A number or boolean value counts as absent; it is not converted to text.
  if (!s) return std::nullopt;
  return *s;
}

// Accessibility nodes without a DOM node give nothing here. They are still reported in the tree,
// but get no box and no entry in the click cache.
std::optional<int64_t> backend_id(const Value& node) {
  const Value* v = node.find("backendDOMNodeId");
  if (!v || !v->is_i64()) return std::nullopt;
  return v->as_i64();
}

// The numbers of the box model's content quad; fewer than 8 when the answer is short or odd.
std::vector<double> content_quad(const Value& result) {
  std::vector<double> q;
  const Value* model = result.find("model");
  const Value* content = model ? model->find("content") : nullptr;
  if (!content || !content->is_array()) return q;
  for (const Value& n : content->as_array()) {
    // One odd entry discards the whole quad, so callers need only the check for fewer than 8
    // values.
    if (!n.is_number()) return {};
    q.push_back(n.as_f64());
  }
  return q;
}

// The box a box model answer gives: the content quad's top-left corner and its extent; all
// zero when the request failed or the quad is short.
Bounds content_box(const CdpAnswer& box) {
  auto q = box ? content_quad(*box) : std::vector<double>{};
  if (q.size() < 8) return {};
  // The quad lists four corners as x, y pairs, so q[2] is the x of the second corner and q[5] the
  // y of the third. The quad 10,10, 90,10, 90,40, 10,40 gives the box 10, 10, 80, 30. A mirrored
  // element would give a negative extent, which becomes 0.
  return {q[0], q[1], std::max(q[2] - q[0], 0.0), std::max(q[5] - q[1], 0.0)};
}

// Box requests of one page, sent in batches as they are added without waiting for answers.
class BoxRequests {
 public:
  // Client and session id are kept as references, so both must outlive this object and the waits
  // in boxes().
  BoxRequests(DevToolsClient& client, const std::string& session_id) : client_(client), session_id_(session_id) {}
  size_t size() const { return added_; }
  void add(int64_t backend_node_id) {
    pending_.push_back({"DOM.getBoxModel", Value::object({{"backendNodeId", backend_node_id}})});
    ++added_;
    // With 600 nodes, two batches of 256 leave from here and the remaining 88 leave with the next
    // flush.
    if (pending_.size() == kBoxesPerBatch) flush();
  }
  // Sends what was added since the last batch.
  void flush() {
    if (pending_.empty()) return;
    sent_.push_back(client_.send_all(std::move(pending_), session_id_));
    // A moved-from vector has no promised content, so it is emptied explicitly before it is filled
    // again.
    pending_.clear();
  }
  // Box j is that of the j-th node added.
  asio::awaitable<std::vector<Bounds>> boxes() {
    flush();
    std::vector<Bounds> out;
    out.reserve(added_);
    // Batches are awaited in the order they were sent. A failed request still adds a zero box;
    // skipping it would shift every later index that callers hold.
    for (auto& batch : sent_)
      for (const auto& box : co_await client_.answers(std::move(batch))) out.push_back(content_box(box));
    sent_.clear();
    co_return out;
  }

 private:
  DevToolsClient& client_;
  const std::string& session_id_;
  std::vector<DevToolsClient::Command> pending_;
  std::vector<DevToolsClient::InFlight> sent_;
  size_t added_ = 0;
};

// An exception thrown by evaluated script, as the page described it.
std::string exception_text(const Value& details) {
  // The description is preferred over the general text. Without a line break find gives npos, and
  // substr then keeps the whole description.
  if (const Value* ex = details.find("exception")) {
    // The first line: "Error: ..." without the stack below it.
    if (const std::string* d = string_at(*ex, "description")) return d->substr(0, d->find('\n'));
  }
  if (const std::string* t = string_at(details, "text")) return *t;
  return "script threw an exception";
}

// Is the node, or what it lies in, the element at (x, y)? For `this` = the node.
constexpr std::string_view kHitTest =
    "function(x, y) { const e = document.elementFromPoint(x, y); if (!e) return false;"
    " return this === e || this.contains(e) || (this.nodeType !== 1 && e.contains(this)); }";

// The script that writes `items` into local storage at the start of a document of `origin`
// (and of no other).
std::string storage_script(std::string_view origin, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string body;
  // Keys and values go in as quoted literals, so quotes or line breaks inside them cannot end the
  // literal early.
  for (const auto& [k, v] : items) body += fmt::format("localStorage.setItem({}, {});", js_string(k), js_string(v));
  // Doubled braces are literal braces to fmt. The origin may carry a path, since the page itself
  // reduces it with new URL. The try block keeps an exception from surfacing in the page, for
  // example when a document denies access to its storage.
  return fmt::format("(() => {{ try {{ if (location.origin !== new URL({}).origin) return; {} }} catch (e) {{}} }})();",
                     js_string(origin), body);
}

// Name, domain and path identify a cookie; its value and flags do not count. A key missing on
// either side makes the two different, so neither replaces the other.
bool same_cookie(const Value& a, const Value& b) {
  for (std::string_view key : {"name", "domain", "path"}) {
    const Value* x = a.find(key);
    const Value* y = b.find(key);
    if (!x || !y || !(*x == *y)) return false;
  }
  return true;
}

}  // namespace

// ---- shapes ----

std::optional<WaitCondition> WaitCondition::parse(std::string_view text) {
  if (text == "page_loaded") return WaitCondition{Kind::page_loaded, {}};
  if (text == "url_changed") return WaitCondition{Kind::url_changed, {}};
  constexpr std::string_view kName = "element_with_name:", kText = "a11y_contains_text:";
  // What follows the colon is taken as it stands, with spaces and further colons, and it may be
  // empty.
  if (text.starts_with(kName)) return WaitCondition{Kind::element_with_name, std::string(text.substr(kName.size()))};
  if (text.starts_with(kText)) return WaitCondition{Kind::a11y_contains_text, std::string(text.substr(kText.size()))};
  return std::nullopt;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  return fmt::format("{}://{}", url.substr(0, sep), authority);
}

// A JSON string literal, quotes included, also serves as a JavaScript literal, so callers paste
// the result straight into script text.
std::string js_string(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

BrowserHandle::BrowserHandle(std::shared_ptr<DevToolsClient> c, std::unique_ptr<BrowserProcess> p)
    : client(std::move(c)), process(std::move(p)) {}
BrowserHandle::BrowserHandle(BrowserHandle&&) noexcept = default;
BrowserHandle& BrowserHandle::operator=(BrowserHandle&& o) noexcept {
  if (this != &o) {
    // The present browser moves into a local that dies at the end of this block, once the new
    // members are in place. It thus goes through the destructor and its client is closed; plain
    // member assignment would only drop a reference to a client that page handles still share.
    BrowserHandle ending(std::move(*this));
    client = std::move(o.client);
    process = std::move(o.process);
  }
  return *this;
}
BrowserHandle::~BrowserHandle() {
  // Page handles hold the same client, so releasing this pointer would not end the connection; it
  // is closed explicitly, before the process goes. In a moved-from handle both pointers are null
  // and nothing happens.
  if (client) client->close();
  process.reset();  // kills the browser and removes its folder
}

// ---- launch ----

namespace {

// A new page on `client` at "about:blank", its events tracked by the client; or the error text.
asio::awaitable<std::expected<PageHandle, std::string>> open_page(std::shared_ptr<DevToolsClient> client,
                                                                  uint32_t width, uint32_t height) {
  using Failed = std::unexpected<std::string>;
  auto target = co_await client->call("Target.createTarget", Value::object({{"url", "about:blank"}}));
  if (!target) co_return Failed(target.error());
  const std::string* target_id = string_at(*target, "targetId");
  if (!target_id) co_return Failed("no targetId in the answer");
  // Flat mode lets commands for the page travel on the browser's own connection, told apart by the
  // session id that each later call passes.
  auto attached =
      co_await client->call("Target.attachToTarget", Value::object({{"targetId", *target_id}, {"flatten", true}}));
  if (!attached) co_return Failed(attached.error());
  const std::string* session_id = string_at(*attached, "sessionId");
  if (!session_id) co_return Failed("no sessionId in the answer");
  // Tracking starts before Page.enable, so that the first page events already belong to a page the
  // client knows.
  client->track_page(*session_id, "about:blank");
  // Page events tell the client the page's URL and when a document has loaded; the viewport is
  // held at the window size, which clicks are checked against.
  const std::pair<const char*, Value> setup[] = {
      {"Page.enable", Value::object()},
      {"Page.setLifecycleEventsEnabled", Value::object({{"enabled", true}})},
      {"Emulation.setDeviceMetricsOverride",
       Value::object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}})},
  };
  // The steps run one after the other, and the first refusal gives up the page, since a page
  // without events or with another viewport would break the waits and click checks.
  for (const auto& [method, params] : setup) {
    auto r = co_await client->call(method, params, *session_id);
    if (!r) co_return Failed(r.error());
  }
  co_return PageHandle{std::move(client), *session_id, *target_id};
}

// Both members share one connection. Destroying `browser` closes it, so `page` is of use only
// while `browser` is kept.
struct Launched {
  BrowserHandle browser;
  PageHandle page;
};

// A new browser with one page; every failure is BrowserNotAvailable. Run on a worker of the
// shared runtime, so the browser outlives the caller's thread.
asio::awaitable<BrowserResult<Launched>> launch_browser(uint32_t width, uint32_t height) {
  auto unavailable = [](std::string d) { return err(K::browser_not_available, std::move(d)); };
  auto config = launch_config(width, height, {"--headless=new"});
  if (!config) co_return unavailable(fmt::format("Config error: {}", config.error()));
  auto process = co_await BrowserProcess::start(std::move(*config));
  if (!process) co_return unavailable(fmt::format("Failed to launch Chrome: {}", process.error()));
  auto client = co_await DevToolsClient::connect((*process)->devtools_port(), (*process)->devtools_path());
  if (!client) co_return unavailable(fmt::format("Failed to launch Chrome: {}", client.error()));
  // From here the handle owns the process, so a failure to open the page ends the browser on
  // return. The client pointer is copied because open_page needs it next.
  BrowserHandle browser(*client, std::move(*process));
  auto page = co_await open_page(*client, width, height);
  if (!page) co_return unavailable(fmt::format("Failed to create page: {}", page.error()));
  co_return Launched{std::move(browser), std::move(*page)};
}

asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> launch_here(uint32_t width, uint32_t height) {
  auto launched = co_await launch_browser(width, height);
  if (!launched) co_return std::unexpected(launched.error());
  co_return std::make_shared<ChromiumSession>(std::move(launched->page), std::move(launched->browser), width, height);
}

}  // namespace

asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> ChromiumSession::launch(uint32_t width, uint32_t height) {
  co_return co_await async::spawn(launch_here(width, height)).join();
}

// `browser` is empty for a page that this session did not launch. Such a session can open another
// page in the same browser but cannot relaunch one.
ChromiumSession::ChromiumSession(PageHandle page, std::optional<BrowserHandle> browser, uint32_t width, uint32_t height,
                                 std::string url)
    : page_(std::optional<PageHandle>(std::move(page))),
      browser_(std::move(browser)),
      url_cache_(std::move(url)),
      viewport_width_(width),
      viewport_height_(height) {}

ChromiumSession::~ChromiumSession() = default;

// ---- shared steps ----

asio::awaitable<BrowserResult<PageHandle>> ChromiumSession::current_page() {
  // The handle is copied out so that the read lock is gone before recover() is called. recover()
  // takes the write lock on the same slot and would wait forever behind our own read lock.
  std::optional<PageHandle> page;
  {
    auto slot = co_await page_.read();
    page = *slot;
  }
  if (!page) co_return err(K::browser_not_available, std::string(msg::kPageClosed));
  bool gone = page->client->closed();
  if (!gone) {
    // A browser that died may not have been seen by the connection yet.
    auto browser = co_await browser_.read();
    gone = *browser && (*browser)->process && (*browser)->process->exited();
  }
  // A stall is weaker evidence than a dead browser: it leads to recover() with the client still
  // open, and the page is probed there before anything is replaced.
  if (!gone && !page->client->take_stalled()) co_return std::move(*page);
  // The closed client is the sign by which recover() skips the probe and goes straight to a
  // relaunch.
  if (gone) page->client->close();
  co_return co_await recover(std::move(*page));
}

asio::awaitable<BrowserResult<PageHandle>> ChromiumSession::recover(PageHandle seen) {
  // One recovery at a time; the operations that arrive meanwhile wait for its page.
  auto slot = co_await page_.write();
  // close_page() may have emptied the slot while this call waited for the lock; a closed session
  // is not brought back.
  if (!*slot) co_return err(K::browser_not_available, std::string(msg::kPageClosed));
  // If the slot no longer holds the page the caller saw, an earlier recovery has replaced it. Ten
  // operations that fail together thus cause one new page, not ten.
  if ((*slot)->client != seen.client || (*slot)->session_id != seen.session_id) co_return **slot;  // done already
  std::optional<PageHandle> fresh;
  std::optional<BrowserHandle> relaunched;
  if (!seen.client->closed()) {
    // A page that only ran out of time on a slow load still answers at once.
    const auto probe_limit = std::min<std::chrono::milliseconds>(kProbeLimit, seen.client->command_timeout());
    auto alive = co_await async::with_timeout(
        probe_limit, seen.client->call("Runtime.evaluate", Value::object({{"expression", "1"}}), seen.session_id));
    // The outer test says whether an answer came in time, the inner one whether it was a success.
    // Nothing was replaced, so element ids and the cached URL stay valid.
    if (alive && *alive) co_return seen;
    // The cheaper repair: a page in the same browser keeps its cookies and written local storage,
    // so give_again() has less to restore.
    auto page = co_await open_page(seen.client, viewport_width_, viewport_height_);
    if (page) {
      // The old page is let go without waiting on it: it may never answer.
      (void)co_await async::with_timeout(
          probe_limit, seen.client->call("Target.closeTarget", Value::object({{"targetId", seen.target_id}})));
      fresh = std::move(*page);
    }
  }
  // Reached when the connection is closed or when the open browser could not give a new page.
  if (!fresh) {
    {
      auto browser = co_await browser_.read();
      if (!*browser) co_return seen;  // a page this session did not launch: nothing to launch again
    }
    // browser_ is not locked during the launch, which may take long, while page_ stays
    // write-locked so that other operations wait for the result.
    auto launched = co_await async::spawn(launch_browser(viewport_width_, viewport_height_)).join();
    if (!launched) co_return std::unexpected(launched.error());
    fresh = std::move(launched->page);
    relaunched.emplace(std::move(launched->browser));
  }
  // Zero means that no limit was ever set and the client keeps its own. A relaunched client knows
  // nothing of an earlier set_command_timeout().
  if (const auto ms = command_timeout_ms_.load(); ms > 0) fresh->client->set_command_timeout(std::chrono::milliseconds(ms));
  auto scripts = co_await give_again(*fresh, relaunched.has_value());
  // The slot still holds the old page at this point, so after a failure the next operation can
  // attempt the recovery again. A relaunched browser ends with the local that owns it.
  if (!scripts)
    co_return err(K::browser_not_available, fmt::format("could not give a new page the session's state: {}", scripts.error()));
  // The guard sits in an optional because only a relaunch needs it, and it must last to the end of
  // the function. Taking it is the last wait.
  std::optional<async::Guard<std::optional<BrowserHandle>>> browser;
  if (relaunched) browser.emplace(co_await browser_.write());
  // Nothing below waits, so a cancellation cannot leave the session half replaced.
  if (browser && **browser) **browser = std::move(*relaunched);  // the old browser ends here
  {
    MutexLock lock(scripts_mutex_);
    // These entries carry the identifiers that the new page gave out; the old page's identifiers
    // mean nothing to it.
    storage_scripts_ = std::move(*scripts);
  }
  {
    WriteLock lock(ax_mutex_);
    // The cached DOM node ids belong to the old page. Once they are cleared, a click by element id
    // reports element_not_found until a tree is read again, instead of reaching an unrelated node.
    ax_node_cache_.clear();
  }
  {
    WriteLock lock(url_mutex_);
    // The new page is blank. set_local_storage() chooses between writing now and registering a
    // script by this value, so an old URL would send it down the wrong path.
    url_cache_ = "about:blank";
  }
  *slot = *fresh;
  co_return std::move(*fresh);
}

// Puts back what the session was given. `relaunched` decides how much: a new browser needs
// cookies, all stored items and headers, while a new page in the same browser needs just the
// pending scripts and the headers. The returned list replaces storage_scripts_ once the caller
// commits.
asio::awaitable<std::expected<std::vector<ChromiumSession::StorageScript>, std::string>> ChromiumSession::give_again(
    const PageHandle& page, bool relaunched) {
  Given given;
  {
    MutexLock lock(given_mutex_);
    // Works on a copy because the commands below are awaited, and the mutex must not be held
    // across a wait.
    given = given_;
  }
  std::vector<StorageScript> scripts;
  if (relaunched) {
    // A new browser has none of it: every origin's items, written as its first document loads.
    for (const auto& [origin, items] : given.storage)
      scripts.push_back({origin, {}, storage_script(origin, std::vector<std::pair<std::string, std::string>>(items.begin(), items.end()))});
  } else {
    MutexLock lock(scripts_mutex_);
    scripts = storage_scripts_;  // the browser keeps what was written; these were not yet
  }
  for (auto& script : scripts) {
    auto r = co_await page.client->call("Page.addScriptToEvaluateOnNewDocument", Value::object({{"source", script.source}}),
                                        page.session_id);
    if (!r) co_return std::unexpected(r.error());
    const std::string* identifier = string_at(*r, "identifier");
    if (!identifier) co_return std::unexpected("no script identifier in the answer");
    // Each page numbers its scripts itself, so the new identifier is stored;
    // retire_storage_scripts() needs it to remove the script later.
    script.identifier = *identifier;
  }
  if (relaunched && !given.cookies.empty()) {
    auto r = co_await page.client->call("Network.setCookies", Value::object({{"cookies", Value(given.cookies)}}),
                                        page.session_id);
    if (!r) co_return std::unexpected(r.error());
  }
  // Extra headers belong to the page's session and not to the browser, so they are sent in both
  // cases, after the network domain is enabled.
  if (given.headers) {
    for (auto [method, params] : {std::pair<const char*, Value>{"Network.enable", Value::object()},
                                  {"Network.setExtraHTTPHeaders", Value::object({{"headers", *given.headers}})}}) {
      auto r = co_await page.client->call(method, std::move(params), page.session_id);
      if (!r) co_return std::unexpected(r.error());
    }
  }
  co_return scripts;
}

asio::awaitable<void> ChromiumSession::set_command_timeout(std::chrono::milliseconds limit) {
  // Remembered as well as applied, so that recover() can give the limit to a new client. After
  // close_page() only the remembered value changes.
  command_timeout_ms_ = limit.count();
  auto slot = co_await page_.read();
  if (*slot) (*slot)->client->set_command_timeout(limit);
}

// Best effort: without a page or a known URL the old value stays. The URL is fetched before the
// lock is taken, so no wait happens under it.
asio::awaitable<void> ChromiumSession::refresh_url_cache() {
  auto page = co_await current_page();
  if (!page) co_return;
  auto url = page->client->page_url();
  if (!url) co_return;
  WriteLock lock(url_mutex_);
  url_cache_ = std::move(*url);
}

// Knows only the ids of the last tree that was read completely; an id from an earlier tree may be
// absent or stand for another node.
BrowserResult<int64_t> ChromiumSession::cached_backend_node_id(const std::string& element_id) const {
  ReadLock lock(ax_mutex_);
  auto it = ax_node_cache_.find(element_id);
  if (it == ax_node_cache_.end()) return err(K::element_not_found, msg::no_cached_node(element_id));
  return it->second;
}

asio::awaitable<BrowserResult<void>> ChromiumSession::focus_node(int64_t backend_node_id) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto r = co_await page->client->call("DOM.focus", Value::object({{"backendNodeId", backend_node_id}}), page->session_id);
  if (!r) co_return err(K::input_injection_failed, fmt::format("DOM.focus failed: {}", r.error()));
  co_return BrowserResult<void>{};
}

// Three outcomes: an error text when the command failed or the script threw, an empty optional
// when the result is not a string, and otherwise the string. A script run for its effect returns
// undefined and so ends in the empty case, which is a success.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> ChromiumSession::evaluate_string(
    const PageHandle& page, std::string expression) {
  auto r = co_await page.client->call(
      "Runtime.evaluate", Value::object({{"expression", std::move(expression)}, {"returnByValue", true}}),
      page.session_id);
  if (!r) co_return std::unexpected(r.error());
  // A script that throws still gets a successful protocol answer, so the exception must be looked
  // for separately.
  if (const Value* details = r->find("exceptionDetails")) co_return std::unexpected(exception_text(*details));
  const Value* result = r->find("result");
  const std::string* s = result ? string_at(*result, "value") : nullptr;
  if (!s) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(*s);
}

// ---- operations ----

asio::awaitable<BrowserResult<std::string>> ChromiumSession::capture_screenshot() {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  // The page is brought to the front first, since a browser may not draw a page in the background.
  // A refusal fails the screenshot before any capture.
  auto front = co_await page->client->call("Target.activateTarget", Value::object({{"targetId", page->target_id}}));
  if (!front) co_return err(K::screenshot_failed, front.error());
  auto shot = co_await page->client->call("Page.captureScreenshot", Value::object({{"format", "png"}}), page->session_id);
  if (!shot) co_return err(K::screenshot_failed, shot.error());
  const std::string* data = string_at(*shot, "data");
  if (!data) co_return err(K::screenshot_failed, "no image data in the answer");
  auto png = base64_decode(*data);
  if (!png) co_return err(K::screenshot_failed, "the image data is not base64");
  co_return std::move(*png);
}

asio::awaitable<BrowserResult<std::vector<AccessibilityNode>>> ChromiumSession::get_accessibility_tree(WantsBox wants_box) {
  // `client` is a plain reference; the shared pointer inside `page`, which lives in this
  // coroutine, keeps it valid across the waits below.
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  DevToolsClient& client = *page->client;
  // The layout snapshot goes first: it gives most boxes without a request each, and the box
  // requests of its text nodes go out as soon as it is read, so that the browser takes them
  // right after the tree, while the tree is still on its way here.
  auto snapshot_sent = client.send_all({{"DOMSnapshot.captureSnapshot", layout_snapshot_params()}}, page->session_id);
  auto tree_sent = client.send_all({{"Accessibility.getFullAXTree", Value::object()}}, page->session_id);
  LayoutSnapshot layout;
  // One command was sent, so there is one answer. A failed snapshot does not fail the call:
  // `layout` stays empty and the boxes come from single requests.
  if (auto snapshot = co_await client.answers(std::move(snapshot_sent)); snapshot[0])
    layout = read_layout_snapshot(*snapshot[0]);  // without it every box is asked
  BoxRequests early(client, page->session_id);
  std::unordered_map<int64_t, size_t> early_index;  // backend node id -> its request in `early`
  early_index.reserve(layout.text_nodes.size());
  // emplace refuses a repeated id, so each node is asked for once. Text nodes 7, 9, 7 give the
  // indexes 7 to 0 and 9 to 1, and two requests; the index is the request count before add()
  // raises it.
  for (int64_t backend : layout.text_nodes)
    if (early_index.emplace(backend, early.size()).second) early.add(backend);
  early.flush();
  CdpAnswer tree = std::move((co_await client.answers(std::move(tree_sent)))[0]);
  if (!tree) co_return err(K::accessibility_tree_failed, tree.error());
  // The URL must be fresh before the next line, which retires the storage scripts of the origin
  // found in the cache.
  co_await refresh_url_cache();
  co_await retire_storage_scripts(*page);
  const Value* nodes = tree->find("nodes");
  if (!nodes || !nodes->is_array()) co_return err(K::accessibility_tree_failed, "no node list in the answer");
  // Filled aside and installed only at the end, so a failed or malformed tree leaves the ids of
  // the previous one usable.
  std::map<std::string, int64_t> ids;
  std::vector<AccessibilityNode> out;
  // Every node with a DOM node gets the box the box model gives it: from an early request, from
  // the snapshot, or else from a request sent while the tree is read.
  std::vector<std::pair<size_t, size_t>> from_early;  // (node, request in `early`)
  BoxRequests late(client, page->session_id);
  std::vector<size_t> from_late;  // node of request j in `late`
  const auto& list = nodes->as_array();
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& n = list[i];
    if (!n.is_object()) continue;
    // Ignored nodes are left out of the result but still use up a position: if the node at 1 is
    // ignored, the ids run ax_0, ax_2.
    if (const Value* ignored = n.find("ignored"); ignored && ignored->is_bool() && ignored->as_bool()) continue;
    AccessibilityNode node;
    node.id = fmt::format("ax_{}", i);
    node.role = ax_string(n, "role").value_or("unknown");
    node.name = ax_string(n, "name");
    // An empty name is stored as no name, so that callers have one case to test; the value below
    // is treated alike.
    if (node.name && node.name->empty()) node.name.reset();
    node.value = ax_string(n, "value");
    if (node.value && node.value->empty()) node.value.reset();
    const auto backend = backend_id(n);
    // Recorded even when no box is wanted, because clicking and typing look the node up by id and
    // fetch a box of their own.
    if (backend) ids[node.id] = *backend;
    // Without a filter every DOM node gets a box. A filter sees the id, role, name and value, but
    // the bounds are not known yet.
    if (backend && (!wants_box || wants_box(node))) {
      if (auto e = early_index.find(*backend); e != early_index.end()) {
        from_early.emplace_back(out.size(), e->second);
      } else if (auto known = layout.boxes.find(*backend); known != layout.boxes.end()) {
        node.bounds = known->second;
      } else {
        // out.size() is the index this node gets from the push_back below, so it must be read
        // before that call.
        from_late.push_back(out.size());
        late.add(*backend);
      }
    }
    out.push_back(std::move(node));
  }
  late.flush();
  // `nodes` and `list` point into the tree, so nothing after this line may use them.
  tree = CdpAnswer();  // a large page's tree is freed while the browser finds the boxes
  layout = LayoutSnapshot();
  const auto early_boxes = co_await early.boxes();
  // Several accessibility nodes can belong to one DOM node and then share a request, which is why
  // the request index is stored beside the node index.
  for (auto [node, j] : from_early) out[node].bounds = early_boxes[j];
  const auto late_boxes = co_await late.boxes();
  for (size_t j = 0; j < from_late.size(); ++j) out[from_late[j]].bounds = late_boxes[j];
  {
    WriteLock lock(ax_mutex_);
    // The map is replaced and not merged: ids are positions, so ax_5 of a new tree may be a
    // different element from ax_5 of the old one.
    ax_node_cache_ = std::move(ids);
  }
  co_return out;
}

asio::awaitable<BrowserResult<std::string>> ChromiumSession::page_title() {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto title = co_await evaluate_string(*page, "document.title");
  if (!title) co_return err(K::platform_internal, title.error());
  if (!*title) co_return err(K::platform_internal, "document.title is not a string");
  co_return std::move(**title);
}

asio::awaitable<BrowserResult<void>> ChromiumSession::navigate_to(std::string url) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto r = co_await page->client->call("Page.navigate", Value::object({{"url", url}}), page->session_id);
  if (!r) co_return err(K::navigation_failed, r.error());
  // A navigation that fails on the network still gets a successful answer; the reason sits in
  // errorText.
  if (const std::string* e = string_at(*r, "errorText"); e && !e->empty()) co_return err(K::navigation_failed, *e);
  // No loader: a move inside the document, finished with the answer.
  if (const std::string* loader = string_at(*r, "loaderId")) {
    auto loaded = co_await page->client->wait_loaded(*loader, page->client->command_timeout());
    if (!loaded) co_return err(K::navigation_failed, loaded.error());
  }
  {
    WriteLock lock(url_mutex_);
    // Holds the requested URL in case the client has none to report. The refresh that follows puts
    // in the real one, which differs after a redirect.
    url_cache_ = url;
  }
  co_await refresh_url_cache();
  co_await retire_storage_scripts(*page);
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::click_at(double x, double y) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  // The release follows the press, and together with the click count of 1 the page sees one full
  // click. If the press is refused, no release is sent.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto r = co_await page->client->call(
        "Input.dispatchMouseEvent",
        Value::object({{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}), page->session_id);
    if (!r) co_return err(K::input_injection_failed, r.error());
  }
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::type_text(std::string text) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  // One event per character, in order, sent in batches without waiting between them; every
  // answer is then looked at in order and the first error fails the step.
  for (size_t i = 0; i < text.size();) {
    std::vector<DevToolsClient::Command> batch;
    // A text of 1200 characters goes out as 512, 512 and 176 events. The limit bounds how much is
    // sent before an error is noticed.
    while (i < text.size() && batch.size() < kKeysInFlight) {
      const size_t start = i;
      // decode moves `i` past one whole character, so the bytes of one character stay in one
      // event: "aé" gives "a" from byte 0 and "é" from bytes 1 and 2.
      utf8::decode(text, i);
      batch.push_back({"Input.dispatchKeyEvent",
                       Value::object({{"type", "char"}, {"text", text.substr(start, i - start)}})});
    }
    // The rest of the batch is already sent when an error is found, so characters after the failed
    // one may have been typed; later batches are not sent.
    for (auto& r : co_await page->client->call_all(std::move(batch), page->session_id))
      if (!r) co_return err(K::input_injection_failed, r.error());
  }
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::press_key(std::string key, std::vector<KeyModifier> modifiers) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  // Modifiers become bits of one number: shift and meta give 8 + 4 = 12. Since bits are or-ed, a
  // modifier named twice counts once.
  unsigned mask = 0;
  for (KeyModifier m : modifiers) {
    switch (m) {
      case KeyModifier::alt: mask |= 1; break;
      case KeyModifier::control: mask |= 2; break;
      case KeyModifier::meta: mask |= 4; break;
      case KeyModifier::shift: mask |= 8; break;
    }
  }
  for (const char* type : {"keyDown", "keyUp"}) {
    // Both events carry the mask, and the modifier keys get no events of their own. The key-up
    // matters because the page would otherwise take the key as held.
    auto r = co_await page->client->call("Input.dispatchKeyEvent",
                                         Value::object({{"type", type}, {"key", key}, {"modifiers", mask}}),
                                         page->session_id);
    if (!r) co_return err(K::input_injection_failed, r.error());
  }
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::scroll_by(int32_t delta_y) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  // The wheel turns at the centre of the viewport, (640, 360) for 1280x720, so the scrollable area
  // under that point is what moves. A positive delta scrolls down, and 2.0 keeps the half pixel of
  // odd sizes.
  auto r = co_await page->client->call("Input.dispatchMouseEvent",
                                       Value::object({{"type", "mouseWheel"},
                                                      {"x", viewport_width_ / 2.0},
                                                      {"y", viewport_height_ / 2.0},
                                                      {"deltaX", 0.0},
                                                      {"deltaY", static_cast<double>(delta_y)}}),
                                       page->session_id);
  if (!r) co_return err(K::input_injection_failed, r.error());
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::click_element(std::string element_id) {
  // Looked up before any command is sent, so an unknown id fails without touching the page.
  auto backend = cached_backend_node_id(element_id);
  if (!backend) co_return std::unexpected(backend.error());
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  const Value node = Value::object({{"backendNodeId", *backend}});
  // An element below the fold is brought into view first; where that cannot be done the
  // viewport check below refuses the click.
  (void)co_await page->client->call("DOM.scrollIntoViewIfNeeded", node, page->session_id);
  // Asked after the scroll, because scrolling changes the element's position in the viewport.
  auto box = co_await page->client->call("DOM.getBoxModel", node, page->session_id);
  if (!box) co_return err(K::element_not_found, fmt::format("DOM.getBoxModel failed: {}", box.error()));
  auto q = content_quad(*box);
  if (q.size() < 8) co_return err(K::platform_internal, "Content quad has fewer than 8 values");
  // The mean of the four corners is the centre even when the element is rotated. For the quad
  // 10,10, 90,10, 90,40, 10,40 it is x = 200 / 4 = 50 and y = 100 / 4 = 25.
  const double x = (q[0] + q[2] + q[4] + q[6]) / 4;
  const double y = (q[1] + q[3] + q[5] + q[7]) / 4;
  // The right and bottom edges are outside: x = 1280 is refused in a viewport 1280 wide. Written
  // as a negation, the test also refuses a NaN coordinate, for which each comparison is false.
  if (!(x >= 0 && y >= 0 && x < viewport_width_ && y < viewport_height_))
    co_return err(K::input_injection_failed,
                  fmt::format("'{}' lies outside the {}x{} viewport (at {}, {})", element_id, viewport_width_,
                              viewport_height_, x, y));
  // The hit test runs as a function with the element as `this`, which needs a script object id in
  // place of the DOM node id.
  auto object = co_await page->client->call("DOM.resolveNode", node, page->session_id);
  const Value* remote = object ? object->find("object") : nullptr;
  const std::string* object_id = remote ? string_at(*remote, "objectId") : nullptr;
  if (!object_id)
    co_return err(K::element_not_found,
                  fmt::format("DOM.resolveNode failed: {}", object ? "no object in the answer" : object.error()));
  auto hit = co_await page->client->call(
      "Runtime.callFunctionOn",
      Value::object({{"objectId", *object_id},
                     {"functionDeclaration", std::string(kHitTest)},
                     {"arguments", Value::array({Value::object({{"value", x}}), Value::object({{"value", y}})})},
                     {"returnByValue", true}}),
      page->session_id);
  if (!hit) co_return err(K::platform_internal, hit.error());
  const Value* result = hit->find("result");
  const Value* value = result ? result->find("value") : nullptr;
  // Only a plain true lets the click through; a missing value, as after an exception in the
  // function, is refused like a covered element.
  if (!value || !value->is_bool() || !value->as_bool())
    co_return err(K::input_injection_failed,
                  fmt::format("a click at ({}, {}) would not reach '{}': another element covers it", x, y, element_id));
  co_return co_await click_at(x, y);
}

asio::awaitable<BrowserResult<void>> ChromiumSession::type_into(std::string element_id, std::string text) {
  auto backend = cached_backend_node_id(element_id);
  if (!backend) co_return std::unexpected(backend.error());
  // Characters go to whatever has the focus, so typing starts only after the focus succeeded. Text
  // already in the field is not cleared first.
  auto focused = co_await focus_node(*backend);
  if (!focused) co_return focused;
  co_return co_await type_text(std::move(text));
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::ready_state() {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto state = co_await evaluate_string(*page, "document.readyState");
  if (!state) co_return err(K::platform_internal, state.error());
  // An answer that is not a string counts as not ready, so wait_for() keeps polling and does not
  // fail.
  co_return *state && **state == "complete";
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::condition_holds(const PageHandle& page, const WaitCondition& c,
                                                                      const std::string& start_url) {
  using CK = WaitCondition::Kind;
  switch (c.kind) {
    case CK::page_loaded: co_return co_await ready_state();
    case CK::url_changed: {
      // The page itself is asked, not url_cache_, which changes only when an operation refreshes
      // it and would miss a move made by the page.
      auto href = co_await evaluate_string(page, "location.href");
      if (!href) co_return err(K::platform_internal, href.error());
      co_return *href && **href != start_url;
    }
    case CK::element_with_name:
    case CK::a11y_contains_text: {
      // This tree is read for the check alone. ax_node_cache_ is left as it is, so element ids
      // from the last observation keep their meaning after a wait.
      auto tree = co_await page.client->call("Accessibility.getFullAXTree", Value::object(), page.session_id);
      if (!tree) co_return err(K::platform_internal, tree.error());
      const Value* nodes = tree->find("nodes");
      if (!nodes || !nodes->is_array()) co_return err(K::platform_internal, "no node list in the answer");
      for (const Value& n : nodes->as_array()) {
        if (const Value* ignored = n.find("ignored"); ignored && ignored->is_bool() && ignored->as_bool()) continue;
        auto name = ax_string(n, "name");
        if (c.kind == CK::element_with_name) {
          // The whole name must match, letter case included. A node without a name counts as "",
          // so an empty condition text matches the first such node.
          if (name.value_or("") == c.text) co_return true;
        } else {
          auto value = ax_string(n, "value");
          // Here a part of the name or of the value is enough, still with exact letter case.
          if ((name && name->find(c.text) != std::string::npos) || (value && value->find(c.text) != std::string::npos))
            co_return true;
        }
      }
      co_return false;
    }
  }
  co_return false;
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::wait_for(WaitCondition condition, uint64_t timeout_ms) {
  // Saturating arithmetic keeps a huge timeout at the latest time the clock can hold; plain
  // addition could wrap round and end the wait at once.
  const auto deadline = async::saturating_add(async::Clock::now(), async::saturating_ms(timeout_ms));
  if (async::Clock::now() >= deadline) co_return false;
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  std::string start_url;
  if (condition.kind == WaitCondition::Kind::url_changed) {
    // The comparison starts from the URL at this moment, so a navigation that finished before the
    // wait began does not satisfy it.
    auto href = co_await evaluate_string(*page, "location.href");
    if (!href) co_return err(K::platform_internal, href.error());
    start_url = href->value_or("");
  }
  // Every condition is looked at on the page, at the start and then every 100 ms.
  while (true) {
    // The deadline is tested between looks and does not cut one short, so a wait can end somewhat
    // after its timeout. Running out of time is the value false, not an error.
    if (async::Clock::now() >= deadline) co_return false;
    auto holds = co_await condition_holds(*page, condition, start_url);
    if (!holds) co_return holds;
    if (*holds) co_return true;
    co_await async::sleep_for(kPollInterval);
  }
}

asio::awaitable<BrowserResult<void>> ChromiumSession::set_cookies(std::vector<records::CookieParam> cookies) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto failed = [](std::string_view e) { return err(K::platform_internal, fmt::format("set_cookie failed: {}", e)); };
  // Cookies are set one by one, so after an error the earlier ones stay in the browser and are
  // remembered.
  for (const auto& c : cookies) {
    json::Object cookie{{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}};
    if (c.secure) cookie["secure"] = true;
    if (c.http_only) cookie["httpOnly"] = true;
    auto url = page->client->page_url();
    if (!url) co_return failed("Page url not found");
    if (url->size() > 4 && url->starts_with("data:")) co_return failed("Data URL page can not have cookie");
    // On a blank page the cookie is set for its domain alone, so a stored session can be
    // restored before the first navigation: the browser sends it once that domain loads.
    if (url->starts_with("http")) cookie["url"] = *url;
    json::Object del{{"name", c.name}, {"domain", c.domain}, {"path", c.path}};
    // The deletion names the same URL as the cookie that follows, so that both concern the same
    // one.
    if (auto u = cookie.find("url"); u != cookie.end()) del["url"] = u->second;
    auto d = co_await page->client->call("Network.deleteCookies", Value(std::move(del)), page->session_id);
    if (!d) co_return failed(d.error());
    Value sent(std::move(cookie));
    auto s = co_await page->client->call("Network.setCookies", Value::object({{"cookies", Value::array({sent})}}),
                                         page->session_id);
    if (!s) co_return failed(s.error());
    // Taken after the last wait of the round and released at its end, so the next cookie's
    // commands run without it.
    MutexLock lock(given_mutex_);
    // An entry with the same name, domain and path is replaced, so give_again() sends the latest
    // value once.
    std::erase_if(given_.cookies, [&](const Value& c) { return same_cookie(c, sent); });
    given_.cookies.push_back(std::move(sent));
  }
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<void>> ChromiumSession::set_local_storage(
    std::string origin, std::vector<std::pair<std::string, std::string>> items) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  const std::string u = current_url().value_or("");
  auto failed = [](std::string_view e) {
    return err(K::platform_internal, fmt::format("localStorage.setItem failed: {}", e));
  };
  auto remember = [&] {
    MutexLock lock(given_mutex_);
    auto& kept = given_.storage[url_origin(origin).value_or(origin)];
    for (const auto& [k, v] : items) kept.insert_or_assign(k, v);
  };
  if (u.empty() || u.starts_with("about:")) {
    // No document of that origin yet: the items are written at the start of the first one.
    std::string source = storage_script(origin, items);
    auto r = co_await page->client->call("Page.addScriptToEvaluateOnNewDocument", Value::object({{"source", source}}),
                                         page->session_id);
    if (!r) co_return failed(r.error());
    const std::string* identifier = string_at(*r, "identifier");
    if (!identifier) co_return failed("no script identifier in the answer");
    remember();
    MutexLock lock(scripts_mutex_);
    // The identifier serves to remove the script once the origin has loaded; the source serves to
    // register it again on a replacement page.
    storage_scripts_.push_back({url_origin(origin).value_or(origin), *identifier, std::move(source)});
    co_return BrowserResult<void>{};
  }
  auto page_origin = url_origin(u);
  auto wanted = url_origin(origin);
  // A page without a "://" URL, such as a data: page, has no origin to compare and is refused as a
  // mismatch.
  if (!page_origin || !wanted || *page_origin != *wanted) co_return err(K::platform_internal, msg::origin_mismatch(origin, u));
  for (const auto& [k, v] : items) {
    // The origin is checked again by the page itself in the same evaluation as the write, so
    // a navigation since the check above cannot receive the items.
    std::string expression = fmt::format(
        "(() => {{ const o = new URL({0}).origin; if (location.origin !== o) throw new Error(\"the page is at \" + "
        "location.origin + \", not \" + o); localStorage.setItem({1}, {2}); }})()",
        js_string(origin), js_string(k), js_string(v));
    // The expression yields undefined, so success arrives as an empty optional and only the error
    // side is tested.
    auto r = co_await evaluate_string(*page, std::move(expression));
    if (!r) co_return failed(r.error());
  }
  remember();
  co_return BrowserResult<void>{};
}

// Removes the scripts of the origin that has now loaded. Left in place, they would run again in
// each later document of that origin and overwrite what the page has stored since.
asio::awaitable<void> ChromiumSession::retire_storage_scripts(const PageHandle& page) {
  const auto here = url_origin(current_url().value_or(""));
  if (!here) co_return;
  std::vector<std::string> done;
  {
    MutexLock lock(scripts_mutex_);
    // Entries of other origins move to the front in their old order, and those from `keep` on are
    // finished. Their identifiers are copied before the erase destroys them.
    auto keep = std::stable_partition(storage_scripts_.begin(), storage_scripts_.end(),
                                      [&](const StorageScript& s) { return s.origin != *here; });
    for (auto it = keep; it != storage_scripts_.end(); ++it) done.push_back(it->identifier);
    storage_scripts_.erase(keep, storage_scripts_.end());
  }
  // The commands go out after the lock is released. Two callers cannot remove the same script,
  // because its entry left the list under the lock.
  for (auto& id : done)
    (void)co_await page.client->call("Page.removeScriptToEvaluateOnNewDocument", Value::object({{"identifier", id}}),
                                     page.session_id);
}

asio::awaitable<BrowserResult<void>> ChromiumSession::set_extra_headers(
    std::vector<std::pair<std::string, std::string>> headers) {
  auto page = co_await current_page();
  if (!page) co_return std::unexpected(page.error());
  auto enabled = co_await page->client->call("Network.enable", Value::object(), page->session_id);
  if (!enabled) co_return err(K::platform_internal, fmt::format("network enable failed: {}", enabled.error()));
  json::Object map;
  // A header named twice keeps its last value. The map replaces all headers set before, so an
  // empty list clears them.
  for (auto& [name, value] : headers) map.insert_or_assign(std::move(name), Value(std::move(value)));
  Value sent(std::move(map));
  auto r = co_await page->client->call("Network.setExtraHTTPHeaders", Value::object({{"headers", sent}}),
                                       page->session_id);
  if (!r) co_return err(K::platform_internal, fmt::format("set_extra_headers failed: {}", r.error()));
  MutexLock lock(given_mutex_);
  // Stored only after the browser took the headers, so a recovery does not bring back a set that
  // was refused.
  given_.headers = std::move(sent);
  co_return BrowserResult<void>{};
}

asio::awaitable<void> ChromiumSession::close_page() {
  std::optional<PageHandle> page;
  {
    auto slot = co_await page_.write();
    // The swap leaves the slot empty, so later operations fail with the page-closed error and a
    // second close finds nothing to do.
    page.swap(*slot);
  }
  // A page that is going away may never answer: its close is not waited on for long.
  if (page)
    (void)co_await async::with_timeout(std::chrono::seconds(2),
                                       page->client->call("Page.close", Value::object(), page->session_id));
  // Moved out under the lock and ended after it, so that stopping the process does not block a
  // reader of browser_.
  std::optional<BrowserHandle> browser;
  {
    auto slot = co_await browser_.write();
    if (*slot) {
      browser.emplace(std::move(**slot));
      // Moving from the handle leaves the optional filled with an empty handle; the reset makes it
      // read as no browser.
      slot->reset();
    }
  }
  browser.reset();
}

// Answers from the cache without asking the page, so a move made by the page shows up only after
// the next refresh.
BrowserResult<std::string> ChromiumSession::current_url() const {
  ReadLock lock(url_mutex_);
  return url_cache_;
}

}  // namespace vek::browser
