// The DevTools message reader: answers and the followed page events.
#include "vek-browser/detail/devtools_message.hpp"

#include "records/json/read.hpp"

namespace vek::browser {

namespace {

// Turns one JSON text into an answer or a followed page event. `read_cdp_message` parses it and
// branches on "id": with one it goes to `read_answer`, without one `read_event` picks a reader by
// method name and `as_message` adds the session. A reader that misses a required field returns
// nothing, and that passes up unchanged. The strings are looked up in place and copied just into
// the finished event.
const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Takes the result out of `msg`: an answer can be a whole page's tree, not to be copied.
CdpAnswer read_answer(json::Value& msg) {
  // An error wins over a result. The message "No node" with the data "id 5" gives "No node: id 5";
  // an error without a message still fails the command, with a general text.
  if (const json::Value* e = msg.find("error")) {
    const std::string* m = string_at(*e, "message");
    std::string text = m ? *m : std::string("protocol error");
    if (const std::string* data = string_at(*e, "data")) text += ": " + *data;
    return std::unexpected(std::move(text));
  }
  json::Value* result = msg.find("result");
  if (!result || !result->is_object()) return std::unexpected(std::string("malformed answer: no result object"));
  // Leaves `msg` without its result, so nothing may read that afterwards.
  return std::move(*result);
}

std::optional<FrameNavigated> read_frame_navigated(const json::Value& params) {
  const json::Value* frame = params.find("frame");
  // A frame with a parent is embedded in the page; taking it would replace the page's address with
  // the embedded one's.
  if (!frame || !frame->is_object() || frame->find("parentId")) return std::nullopt;
  const std::string* id = string_at(*frame, "id");
  const std::string* url = string_at(*frame, "url");
  if (!id || !url) return std::nullopt;
  FrameNavigated ev{*id, *url, std::nullopt};
  // The fragment comes with its own "#", so it is appended as is: "/a" and "#b" give "/a#b".
  if (const std::string* fragment = string_at(*frame, "urlFragment")) ev.url += *fragment;
  if (const std::string* loader = string_at(*frame, "loaderId")) ev.loader_id = *loader;
  return ev;
}

std::optional<NavigatedWithinDocument> read_navigated_within(const json::Value& params) {
  const std::string* frame = string_at(params, "frameId");
  const std::string* url = string_at(params, "url");
  if (!frame || !url) return std::nullopt;
  return NavigatedWithinDocument{*frame, *url};
}

std::optional<DocumentLoaded> read_lifecycle(const json::Value& params) {
  const std::string* name = string_at(params, "name");
  const std::string* loader = string_at(params, "loaderId");
  // The other lifecycle stages come under the same method and must not pass for a finished load.
  if (!name || !loader || *name != "load") return std::nullopt;
  return DocumentLoaded{*loader};
}

template <class Event>
std::optional<CdpMessage> as_message(const std::string& session, std::optional<Event> ev) {
  if (!ev) return std::nullopt;
  return PageEvent{session, std::move(*ev)};
}

std::optional<CdpMessage> read_event(const json::Value& msg) {
  const std::string* method = string_at(msg, "method");
  const json::Value* params = msg.find("params");
  const std::string* session = string_at(msg, "sessionId");
  // An event without a session belongs to no page and is dropped.
  if (!method || !params || !params->is_object() || !session) return std::nullopt;
  if (*method == "Page.frameNavigated") return as_message(*session, read_frame_navigated(*params));
  if (*method == "Page.navigatedWithinDocument") return as_message(*session, read_navigated_within(*params));
  if (*method == "Page.lifecycleEvent") return as_message(*session, read_lifecycle(*params));
  return std::nullopt;
}

}  // namespace

std::optional<CdpMessage> read_cdp_message(std::string_view text) {
  json::ReadError err;
  auto msg = json::parse_text(text, &err);
  if (!msg || !msg->is_object()) return std::nullopt;
  if (const json::Value* id = msg->find("id")) {
    // A message with an unusable id is dropped here and not tried as an event.
    if (!id->is_u64()) return std::nullopt;
    return CdpResponse{id->as_u64(), read_answer(*msg)};
  }
  return read_event(*msg);
}

}  // namespace vek::browser
