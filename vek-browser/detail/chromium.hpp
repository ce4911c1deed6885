// The handle on one headless Chromium page driven over the DevTools Protocol: the page
// operations of a browse script (accessibility tree, navigation, input, waits, cookies, local
// storage, extra headers, screenshot, close), the page's last known URL and the map from
// accessibility ids ("ax_{n}") to DOM nodes that the latest tree filled.
//
// Shared by reference between the runtime's browser state and the operations in flight; any
// number of operations may run at once from any threads. The page and browser slots sit behind
// asynchronous read-write locks held only to copy or take out a handle; the two caches behind
// short thread locks, never held across a wait. Within one operation the commands go one after
// another, or in pipelined batches whose answers are checked in order. Every failure is a
// BrowserError; after `close_page` every page operation fails with "Page closed".
//
// A page that stops answering (a command or a load ran out of time and a quick probe gets no
// answer) is replaced by a fresh page of the same browser at the start of the next operation;
// a browser whose connection ended (it crashed or was killed) is launched again. Either way
// the new page is given again what the session was given: its extra headers and pending local
// storage, and after a new launch its cookies and all its local storage too. Element ids of
// the old page do not carry over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "records/session.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-base/mutex.hpp"
#include "vek-browser/detail/ax_node.hpp"
#include "vek-browser/detail/errors.hpp"

namespace vek::browser {

class DevToolsClient;
class BrowserProcess;

template <class T>
using BrowserResult = std::expected<T, BrowserError>;

enum class KeyModifier { shift, control, alt, meta };

// What a wait looks for.
struct WaitCondition {
  enum class Kind { page_loaded, url_changed, element_with_name, a11y_contains_text };
  Kind kind = Kind::page_loaded;
  std::string text;  // the name or the text
  // Exact and case-sensitive; nothing for any other text.
  static std::optional<WaitCondition> parse(std::string_view text);
};

// A page: the connection it is reached over and its session there.
struct PageHandle {
  std::shared_ptr<DevToolsClient> client;
  std::string session_id;
  std::string target_id;
};

// The launched browser: the process and the connection to it. Dropping it ends both.
struct BrowserHandle {
  std::shared_ptr<DevToolsClient> client;
  std::unique_ptr<BrowserProcess> process;
  ~BrowserHandle();
  BrowserHandle(std::shared_ptr<DevToolsClient> c, std::unique_ptr<BrowserProcess> p);
  BrowserHandle(BrowserHandle&&) noexcept;
  BrowserHandle& operator=(BrowserHandle&&) noexcept;  // the one held before ends
};

class ChromiumSession {
 public:
  // Launches a browser with a window of `width` × `height` and opens a page at "about:blank".
  // Runs the start on a worker of the shared runtime, so the browser outlives the caller's
  // thread. Every failure is BrowserNotAvailable.
  static boost::asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> launch(uint32_t width, uint32_t height);

  // A session over a page already attached on `page.client` (tests drive a fake DevTools server
  // this way); `browser` may be empty.
  ChromiumSession(PageHandle page, std::optional<BrowserHandle> browser, uint32_t width, uint32_t height,
                  std::string url = "about:blank");
  ~ChromiumSession();

  uint32_t viewport_width() const { return viewport_width_; }
  uint32_t viewport_height() const { return viewport_height_; }

  boost::asio::awaitable<BrowserResult<std::string>> capture_screenshot();  // PNG bytes
  // Whether the caller looks at a node's box (the node has its role, name and value).
  using WantsBox = std::function<bool(const AccessibilityNode&)>;
  // The page's tree, every node with a DOM node given its box model's content box: from one
  // layout snapshot where that is certain to be the same box, else asked node by node. A node
  // that `wants_box` declines is asked nothing and keeps all-zero bounds; without it every node
  // gets its box.
  boost::asio::awaitable<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree(WantsBox wants_box = {});
  boost::asio::awaitable<BrowserResult<std::string>> page_title();
  boost::asio::awaitable<BrowserResult<void>> navigate_to(std::string url);
  boost::asio::awaitable<BrowserResult<void>> click_at(double x, double y);
  boost::asio::awaitable<BrowserResult<void>> type_text(std::string text);
  boost::asio::awaitable<BrowserResult<void>> press_key(std::string key, std::vector<KeyModifier> modifiers);
  boost::asio::awaitable<BrowserResult<void>> scroll_by(int32_t delta_y);
  boost::asio::awaitable<BrowserResult<void>> click_element(std::string element_id);
  boost::asio::awaitable<BrowserResult<void>> type_into(std::string element_id, std::string text);
  boost::asio::awaitable<BrowserResult<bool>> ready_state();
  boost::asio::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, uint64_t timeout_ms);
  boost::asio::awaitable<BrowserResult<void>> set_cookies(std::vector<records::CookieParam> cookies);
  boost::asio::awaitable<BrowserResult<void>> set_local_storage(std::string origin,
                                                                std::vector<std::pair<std::string, std::string>> items);
  boost::asio::awaitable<BrowserResult<void>> set_extra_headers(std::vector<std::pair<std::string, std::string>> headers);
  // Closes the page and ends the browser; never fails; a second call sends nothing.
  boost::asio::awaitable<void> close_page();
  // The page's last known URL.
  BrowserResult<std::string> current_url() const;
  // How long a page command waits for its answer (and a navigation for its load), also on a
  // page or browser that replaces this one; for tests.
  boost::asio::awaitable<void> set_command_timeout(std::chrono::milliseconds limit);

 private:
  struct StorageScript {
    std::string origin;  // as `url_origin` gives it
    std::string identifier;
    std::string source;  // to give it again to a new page
  };
  // What the session was given, to give again to a new page or browser.
  struct Given {
    std::vector<json::Value> cookies;  // as sent to Network.setCookies, one per name, domain and path
    std::map<std::string, std::map<std::string, std::string>> storage;  // origin (as `url_origin`) -> items
    std::optional<json::Value> headers;  // the last header map set
  };

  boost::asio::awaitable<BrowserResult<PageHandle>> current_page();
  // The page to use instead of `seen`, which stalled or whose browser went away.
  boost::asio::awaitable<BrowserResult<PageHandle>> recover(PageHandle seen);
  // Gives `page` again what the session was given: everything after a new launch.
  boost::asio::awaitable<std::expected<std::vector<StorageScript>, std::string>> give_again(const PageHandle& page,
                                                                                            bool relaunched);
  boost::asio::awaitable<void> refresh_url_cache();
  BrowserResult<int64_t> cached_backend_node_id(const std::string& element_id) const;
  boost::asio::awaitable<BrowserResult<void>> focus_node(int64_t backend_node_id);
  // Evaluates `expression` in the page; the value of its result, or the client's error text.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> evaluate_string(const PageHandle& page,
                                                                                                 std::string expression);
  boost::asio::awaitable<BrowserResult<bool>> condition_holds(const PageHandle& page, const WaitCondition& c,
                                                              const std::string& start_url);
  boost::asio::awaitable<void> retire_storage_scripts(const PageHandle& page);

  async::RwGuarded<std::optional<PageHandle>> page_;
  async::RwGuarded<std::optional<BrowserHandle>> browser_;
  mutable SharedMutex url_mutex_;
  std::string url_cache_ GUARDED_BY(url_mutex_);
  mutable SharedMutex ax_mutex_;
  std::map<std::string, int64_t> ax_node_cache_ GUARDED_BY(ax_mutex_);
  Mutex scripts_mutex_;
  // Session storage waiting for its origin to load.
  std::vector<StorageScript> storage_scripts_ GUARDED_BY(scripts_mutex_);
  Mutex given_mutex_;
  Given given_ GUARDED_BY(given_mutex_);
  std::atomic<int64_t> command_timeout_ms_{0};  // 0: the client's own
  uint32_t viewport_width_;
  uint32_t viewport_height_;
};

// "{scheme}://{authority}" of a URL as written, or nothing without "://".
std::optional<std::string> url_origin(std::string_view url);
// A JSON string literal of `s`.
std::string js_string(std::string_view s);

}  // namespace vek::browser
