// The browser of one runtime and `browser_run`: the slot that holds the runtime's browser
// state, the launch on first use, stored sessions from the secret store turned into leading
// operations, the script loop with its answer, and the close.
//
// Any number of calls may use one slot at once from any threads: one launch at a time (the
// others wait for it and share its browser); scripts on one slot are not serialised, their
// operations interleave on the one page. Dropping the slot ends the browser and removes its
// private folder, whoever drops it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/browse.hpp"
#include "vek-base/async/sync.hpp"
#include "vek-base/mutex.hpp"

namespace vek::browser {

struct BrowserState;

class BrowserSlot {
 public:
  BrowserSlot();
  ~BrowserSlot();
  BrowserSlot(const BrowserSlot&) = delete;
  BrowserSlot& operator=(const BrowserSlot&) = delete;

  // Whether a browser was ever launched into the slot; never waits.
  bool filled() const;

  // The state, launching a browser first when there is none or the last one was closed.
  boost::asio::awaitable<std::expected<std::shared_ptr<BrowserState>, std::string>> get_or_launch(
      std::optional<uint32_t> width, std::optional<uint32_t> height);
  std::shared_ptr<BrowserState> current() const;

 private:
  async::Mutex launch_lock_;
  mutable Mutex mutex_;  // held only to copy or replace `state_`
  std::shared_ptr<BrowserState> state_ GUARDED_BY(mutex_);
};

// Runs a browse script (JSON text) and answers {"steps": [...]}; the error text of a failure
// before the first operation ("launch chrome: {}", "parse script: {}", "session_ref: {}",
// "session_ref value is not a valid SessionBundle: {}").
boost::asio::awaitable<std::expected<std::string, std::string>> run_browser_script(BrowserSlot& slot,
                                                                                   std::string script_json,
                                                                                   std::optional<uint32_t> width,
                                                                                   std::optional<uint32_t> height);

// The operations to run: those of a stored session first (cookies, then local storage per
// origin, then headers), then the script's own; or the error text.
std::expected<std::vector<records::BrowseOp>, std::string> load_session_bundle(
    const std::optional<records::SessionRef>& ref, std::vector<records::BrowseOp> operations);

// Closes the slot's browser once; nothing when none was launched or it is closed already.
boost::asio::awaitable<void> close_browser_session(BrowserSlot& slot);

}  // namespace vek::browser
