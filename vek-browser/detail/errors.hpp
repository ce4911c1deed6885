// The error of every page operation, with its display texts: every message the browser layer
// can give is built here. Plain values; any thread may use them.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::browser {

// Pairs a failure category with free text and turns the two into the sentence a user reads. The
// kind picks the wording in `display`, and `detail` fills in the cause. The functions in `msg`
// build plain strings that carry no kind, so such a text needs `browser_error` to become a
// BrowserError.
struct BrowserError {
  enum class Kind {
    screenshot_failed,
    accessibility_tree_failed,
    navigation_failed,
    input_injection_failed,
    element_not_found,
    platform_internal,
    wait_timeout,
    browser_not_available,
    not_supported,
  };
  Kind kind = Kind::platform_internal;
  std::string detail;

  // The prefix comes from the kind, so `detail` should hold the bare cause: navigation_failed with
  // "timeout" gives "Navigation failed: timeout".
  std::string display() const {
    switch (kind) {
      case Kind::screenshot_failed: return fmt::format("Screenshot capture failed: {}", detail);
      case Kind::accessibility_tree_failed: return fmt::format("Accessibility tree extraction failed: {}", detail);
      case Kind::navigation_failed: return fmt::format("Navigation failed: {}", detail);
      case Kind::input_injection_failed: return fmt::format("Input injection failed: {}", detail);
      case Kind::element_not_found: return fmt::format("Element not found: {}", detail);
      case Kind::platform_internal: return fmt::format("Platform internal error: {}", detail);
      // `detail` is left out here; whatever was stored in it does not reach the text.
      case Kind::wait_timeout: return "Wait condition timed out";
      case Kind::browser_not_available: return fmt::format("Browser not available: {}", detail);
      case Kind::not_supported: return fmt::format("Not supported: {}", detail);
    }
    // Reached just for a value outside the enumeration. With no default case above, a compiler can
    // warn about a new kind that lacks a text.
    return detail;
  }
};

inline BrowserError browser_error(BrowserError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

// The texts of the page operations and the script runner.
namespace msg {
inline constexpr std::string_view kPageClosed = "Page closed";
inline std::string no_cached_node(std::string_view id) {
  return fmt::format("No cached BackendNodeId for '{}'. Call get_accessibility_tree() first.", id);
}
// The required origin goes first and the current one second; swapped, the message would send the
// user to the page already open.
inline std::string origin_mismatch(std::string_view origin, std::string_view current) {
  return fmt::format(
      "set_local_storage: page must be at origin '{}' first (currently '{}'). Add a `navigate` op before "
      "set_local_storage, or call set_local_storage before any navigate (pre-page state).",
      origin, current);
}
inline std::string launch_chrome(std::string_view e) { return fmt::format("launch chrome: {}", e); }
inline std::string parse_script(std::string_view e) { return fmt::format("parse script: {}", e); }
inline std::string session_ref(std::string_view e) { return fmt::format("session_ref: {}", e); }
inline std::string bad_bundle(std::string_view e) {
  return fmt::format("session_ref value is not a valid SessionBundle: {}", e);
}
inline std::string unknown_wait_condition(std::string_view c) { return fmt::format("unknown wait condition: {}", c); }
}  // namespace msg

}  // namespace vek::browser
