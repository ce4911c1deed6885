// Reading one message the browser sends over the DevTools connection: the answer to a command,
// or one of the page events the client follows. Every message is outside input and is read
// strictly; anything else comes back as nothing and is dropped. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json/value.hpp"

namespace vek::browser {

// The answer of a command: its result object, or the client's description of the failure.
using CdpAnswer = std::expected<json::Value, std::string>;

struct CdpResponse {
  uint64_t id = 0;
  CdpAnswer answer;
};

// "Page.frameNavigated" of a main frame (one without a parent); `url` has its fragment.
struct FrameNavigated {
  std::string frame_id;
  std::string url;
  std::optional<std::string> loader_id;
  bool operator==(const FrameNavigated&) const = default;
};
// "Page.navigatedWithinDocument".
struct NavigatedWithinDocument {
  std::string frame_id;
  std::string url;
  bool operator==(const NavigatedWithinDocument&) const = default;
};
// "Page.lifecycleEvent" named "load": the document of `loader_id` finished loading.
struct DocumentLoaded {
  std::string loader_id;
  bool operator==(const DocumentLoaded&) const = default;
};

struct PageEvent {
  std::string session_id;
  std::variant<FrameNavigated, NavigatedWithinDocument, DocumentLoaded> what;
  bool operator==(const PageEvent&) const = default;
};

using CdpMessage = std::variant<CdpResponse, PageEvent>;

// The message in `text`, or nothing when it is no answer (an object with an unsigned "id") and
// no followed event of a page session.
std::optional<CdpMessage> read_cdp_message(std::string_view text);

}  // namespace vek::browser
