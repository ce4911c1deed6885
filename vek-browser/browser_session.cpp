// The runtime's browser state, browser_run and browser_close.
#include "vek-browser/browser_session.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "records/json/write.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-browser/detail/browse_ops.hpp"
#include "vek-permissions/secret_entry.hpp"

namespace vek::browser {

namespace asio = boost::asio;
using json::Value;

// Shared between the slot and running scripts through shared_ptr, so a script keeps its browser
// state alive even if the slot moves on to a newer one.
struct BrowserState {
  BrowseContext ctx;
  // Goes from false to true once. A closed state stays in the slot, so filled() remains true while
  // get_or_launch launches a replacement.
  std::atomic<bool> closed{false};
};

BrowserSlot::BrowserSlot() = default;
BrowserSlot::~BrowserSlot() = default;

bool BrowserSlot::filled() const { return current() != nullptr; }

// Returns a copy of the pointer made under the mutex; the caller can then wait on the session
// without holding the lock.
std::shared_ptr<BrowserState> BrowserSlot::current() const {
  MutexLock lock(mutex_);
  return state_;
}

asio::awaitable<std::expected<std::shared_ptr<BrowserState>, std::string>> BrowserSlot::get_or_launch(
    std::optional<uint32_t> width, std::optional<uint32_t> height) {
  auto usable = [](const std::shared_ptr<BrowserState>& s) { return s && !s->closed.load(); };
  // The usual case: a live browser is returned without queuing behind a launch.
  if (auto s = current(); usable(s)) co_return s;
  auto guard = co_await launch_lock_.lock();
  // Another call may have finished its launch while this one waited for the lock. Without this
  // second look each waiter would start a browser of its own.
  if (auto s = current(); usable(s)) co_return s;
  // The size matters only for the call that launches; later calls share that browser whatever size
  // they ask for.
  auto session = co_await ChromiumSession::launch(width.value_or(1280), height.value_or(720));
  if (!session) co_return std::unexpected(msg::launch_chrome(session.error().display()));
  auto state = std::make_shared<BrowserState>();
  state->ctx.session = std::move(*session);
  state->ctx.perception.min_element_size = 1.0;
  // Declared outside the block so that the replaced state is released after the mutex. Its
  // destruction may end a browser process, which must not hold up current().
  std::shared_ptr<BrowserState> old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(state_, state);
  }
  co_return state;
}

std::expected<std::vector<records::BrowseOp>, std::string> load_session_bundle(
    const std::optional<records::SessionRef>& ref, std::vector<records::BrowseOp> operations) {
  using records::BrowseOp;
  if (!ref) return operations;
  auto text = permissions::secret_get_raw(ref->service, ref->key);
  if (!text) return std::unexpected(msg::session_ref(text.error()));
  auto bundle = json::read_text<records::SessionBundle>(*text);
  if (!bundle) {
    // The reader's message may quote the stored text, which is a secret: only the place is told.
    const auto& e = bundle.error();
    return std::unexpected(msg::bad_bundle(
        e.offset >= 0 ? fmt::format("the stored text does not read as one (line {} column {})", e.line, e.column)
                      : std::string("the stored text does not read as one")));
  }
  std::vector<BrowseOp> out;
  // The two extra places are for the single cookie operation and the single header operation.
  out.reserve(bundle->local_storage.size() + operations.size() + 2);
  if (!bundle->cookies.empty()) out.push_back({BrowseOp::SetCookies{std::move(bundle->cookies)}});
  for (auto& [origin, items] : bundle->local_storage)
    out.push_back({BrowseOp::SetLocalStorage{origin, std::move(items)}});
  if (!bundle->headers.empty()) out.push_back({BrowseOp::SetExtraHeaders{std::move(bundle->headers)}});
  for (auto& op : operations) out.push_back(std::move(op));
  return out;
}

namespace {

// All five keys are present in both cases: a failed step has null data, a successful one a null
// error.
Value step(const OpOutcome& o, uint64_t ms) {
  const bool ok = o.result.has_value();
  return Value::object({{"data", ok ? *o.result : Value()},
                        {"duration_ms", ms},
                        {"error", ok ? Value() : Value(o.result.error())},
                        {"op", o.name},
                        {"status", ok ? "ok" : "error"}});
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> run_browser_script(BrowserSlot& slot, std::string script_json,
                                                                            std::optional<uint32_t> width,
                                                                            std::optional<uint32_t> height) {
  // The browser comes first, so a launch failure is reported ahead of a script that does not
  // parse.
  auto state = co_await slot.get_or_launch(width, height);
  if (!state) co_return std::unexpected(state.error());
  auto script = records::BrowseScript::deserialize(script_json);
  if (!script) co_return std::unexpected(msg::parse_script(script.error().message));
  auto ops = load_session_bundle(script->session_ref, std::move(script->operations));
  if (!ops) co_return std::unexpected(ops.error());
  json::Array steps;
  steps.reserve(ops->size());
  for (auto& op : *ops) {
    // The steady clock does not jump when the system time is changed, so the duration cannot turn
    // negative.
    const auto start = std::chrono::steady_clock::now();
    OpOutcome o = co_await run_browse_op((*state)->ctx, std::move(op));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    steps.push_back(step(o, static_cast<uint64_t>(ms.count())));
    // The failed step is already in the list. If the second of five operations fails, the answer
    // holds two steps, the last with status "error", and is still returned as a value.
    if (!o.result) break;
  }
  co_return json::to_text(Value::object({{"steps", Value(std::move(steps))}}));
}

asio::awaitable<void> close_browser_session(BrowserSlot& slot) {
  auto state = slot.current();
  // The exchange lets one caller through when several close at once; the others return without
  // waiting for the close to finish.
  if (!state || state->closed.exchange(true)) co_return;
  co_await state->ctx.session->close_page();
}

}  // namespace vek::browser
