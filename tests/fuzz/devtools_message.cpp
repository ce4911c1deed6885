// DevTools messages from the browser: whatever reads as an answer or a followed page event is
// written back as the browser would send it and reads as the same message again.
#include "records/json/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-browser/detail/devtools_message.hpp"

using namespace vek;
using namespace vek::browser;

namespace {

// Rebuilds a reply from its parsed form. The failed side of `answer` supplies only the message
// text, so the code beside it is a constant.
json::Value written(const CdpResponse& r) {
  json::Object msg;
  msg["id"] = r.id;
  if (r.answer) {
    msg["result"] = *r.answer;
  } else {
    msg["error"] = json::Value::object({{"code", -32000}, {"message", r.answer.error()}});
  }
  return json::Value(std::move(msg));
}

json::Value event_params(const FrameNavigated& e) {
  json::Object frame{{"id", e.frame_id}, {"url", e.url}};
  // Written only when the event has a loader id, so an absent id stays absent in the text instead
  // of turning into some value.
  if (e.loader_id) frame["loaderId"] = *e.loader_id;
  return json::Value::object({{"frame", json::Value(std::move(frame))}});
}
json::Value event_params(const NavigatedWithinDocument& e) {
  return json::Value::object({{"frameId", e.frame_id}, {"url", e.url}});
}
// The event holds no name of its own, so "load" is written as a constant.
json::Value event_params(const DocumentLoaded& e) {
  return json::Value::object({{"name", "load"}, {"loaderId", e.loader_id}});
}
// These overloads pair with `event_params`: the visitor below calls both for whichever event is
// held, so a new event type needs one of each to compile.
const char* method_of(const FrameNavigated&) { return "Page.frameNavigated"; }
const char* method_of(const NavigatedWithinDocument&) { return "Page.navigatedWithinDocument"; }
const char* method_of(const DocumentLoaded&) { return "Page.lifecycleEvent"; }

json::Value written(const PageEvent& ev) {
  return std::visit(
      [&](const auto& e) {
        return json::Value::object({{"method", method_of(e)}, {"params", event_params(e)}, {"sessionId", ev.session_id}});
      },
      ev.what);
}

bool same(const CdpMessage& a, const CdpMessage& b) {
  // Must come first: `std::get` on `b` throws when the two messages hold different alternatives.
  if (a.index() != b.index()) return false;
  if (auto* ev = std::get_if<PageEvent>(&a)) return *ev == std::get<PageEvent>(b);
  const auto& x = std::get<CdpResponse>(a);
  const auto& y = std::get<CdpResponse>(b);
  return x.id == y.id && x.answer == y.answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size);
  auto msg = read_cdp_message(fuzz::as_text(data, size));
  // Refused input is no failure; the round trip is asked only of messages that read.
  if (!msg) return 0;
  const std::string text = json::to_text(std::visit([](const auto& m) { return written(m); }, *msg));
  auto again = read_cdp_message(text);
  // `check` aborts on failure, so `*again` below is reached only with a value.
  fuzz::check(again.has_value(), "a written message reads again", text);
  fuzz::check(same(*msg, *again), "a written message reads as the same message", text);
  return 0;
}
