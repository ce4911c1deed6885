// The ten browse operations over the page operations and perception.
#include "vek-browser/detail/browse_ops.hpp"

#include "vek-base/async/asio.hpp"
#include "vek-base/text.hpp"

namespace vek::browser {

namespace asio = boost::asio;
using json::Value;
using records::BrowseOp;

namespace {

// Runs one browse operation against the session and packs the result as an OpOutcome, which pairs
// the operation's name with either an error text or JSON data. run_browse_op picks the branch by
// the alternative held in the operation. Observing stores the page's elements in the context under
// a lock, and later clicks and typing look their element ids up there. An id is therefore
// translated only after an observation has been stored.
template <class T>
OpOutcome outcome(const char* name, const BrowserResult<T>& r, Value data) {
  if (!r) return {name, std::unexpected(r.error().display())};
  return {name, std::move(data)};
}

// Copies the entries into a vector in the map's own iteration order.
template <class M>
std::vector<std::pair<std::string, std::string>> pairs(const M& map) {
  return {map.begin(), map.end()};
}

asio::awaitable<OpOutcome> observe(BrowseContext& ctx) {
  auto fail = [](const BrowserError& e) { return OpOutcome{"observe", std::unexpected(e.display())}; };
  auto nodes = co_await ctx.session->get_accessibility_tree(uses_box);
  if (!nodes) co_return fail(nodes.error());
  auto url = ctx.session->current_url();
  if (!url) co_return fail(url.error());
  // Unlike the tree and the URL, a missing title does not fail the operation; it is reported as an
  // empty string.
  auto title = co_await ctx.session->page_title();
  PageObservation obs = perceive_page(ctx.perception, *nodes, *url);
  std::string summary = render_observation(obs);
  // The count and the summary must be taken before `obs` is moved into the context.
  const size_t count = obs.elements.size();
  {
    // The page is perceived and rendered before this point, so the lock covers just the
    // assignment, and the inner block ends its scope before the result is built.
    auto last = co_await ctx.last_observation.lock();
    *last = std::move(obs);
  }
  co_return OpOutcome{"observe", Value::object({{"element_count", count},
                                                {"summary", std::move(summary)},
                                                {"title", title ? std::move(*title) : std::string()},
                                                {"url", std::move(*url)}})};
}

}  // namespace

// Matches names without regard to case, so "Ctrl" and "CONTROL" both give control. Unknown names
// are skipped, while order and duplicates are kept.
std::vector<KeyModifier> parse_key_modifiers(const std::vector<std::string>& names) {
  std::vector<KeyModifier> out;
  for (const auto& n : names) {
    const std::string l = unicode_lower_by_character(n);
    if (l == "shift") {
      out.push_back(KeyModifier::shift);
    } else if (l == "ctrl" || l == "control") {
      out.push_back(KeyModifier::control);
    } else if (l == "alt") {
      out.push_back(KeyModifier::alt);
    } else if (l == "meta" || l == "cmd" || l == "command") {
      out.push_back(KeyModifier::meta);
    }
  }
  return out;
}

// Falls back to `id` itself when there is no observation, no such element, or no accessibility
// node for it, so a caller may also pass a node id directly. The result is a copy and stays valid
// when a later observation replaces the stored one.
asio::awaitable<std::string> resolve_element(BrowseContext& ctx, const std::string& id) {
  auto last = co_await ctx.last_observation.lock();
  if (*last) {
    if (const InteractiveElement* e = find_element(**last, id); e && e->ax_node_id) co_return *e->ax_node_id;
  }
  co_return id;
}

// `op` is taken by value, so it lives in the coroutine frame and the pointers into it stay valid
// across each co_await. `ctx` is a reference and must outlive the operation.
asio::awaitable<OpOutcome> run_browse_op(BrowseContext& ctx, BrowseOp op) {
  auto& s = *ctx.session;
  if (auto* o = std::get_if<BrowseOp::Navigate>(&op.kind)) {
    auto r = co_await s.navigate_to(o->url);
    co_return outcome("navigate", r, Value::object({{"url", o->url}}));
  }
  if (std::holds_alternative<BrowseOp::Observe>(op.kind)) co_return co_await observe(ctx);
  if (auto* o = std::get_if<BrowseOp::Click>(&op.kind)) {
    std::string resolved = co_await resolve_element(ctx, o->element_id);
    auto r = co_await s.click_element(resolved);
    // Reports both ids, so a reader can tell whether the lookup changed the one given.
    co_return outcome("click", r, Value::object({{"element_id", o->element_id}, {"resolved_to", resolved}}));
  }
  if (auto* o = std::get_if<BrowseOp::Type>(&op.kind)) {
    std::string resolved = co_await resolve_element(ctx, o->element_id);
    auto r = co_await s.type_into(resolved, o->text);
    co_return outcome("type", r, Value::object({{"element_id", o->element_id}, {"resolved_to", resolved}}));
  }
  if (auto* o = std::get_if<BrowseOp::Scroll>(&op.kind)) {
    auto r = co_await s.scroll_by(o->delta_y);
    co_return outcome("scroll", r, Value::object({{"delta_y", o->delta_y}}));
  }
  if (auto* o = std::get_if<BrowseOp::Keypress>(&op.kind)) {
    auto r = co_await s.press_key(o->key, parse_key_modifiers(o->modifiers));
    // Lists the modifiers as they were given, including names that parse_key_modifiers skipped.
    json::Array names(o->modifiers.begin(), o->modifiers.end());
    co_return outcome("keypress", r, Value::object({{"key", o->key}, {"modifiers", Value(std::move(names))}}));
  }
  if (auto* o = std::get_if<BrowseOp::Wait>(&op.kind)) {
    auto condition = WaitCondition::parse(o->condition);
    // An unknown condition is refused before the session is asked to wait.
    if (!condition) co_return OpOutcome{"wait", std::unexpected(msg::unknown_wait_condition(o->condition))};
    auto r = co_await s.wait_for(std::move(*condition), o->timeout_ms);
    if (!r) co_return OpOutcome{"wait", std::unexpected(r.error().display())};
    // Built by hand instead of through outcome(), because the data includes the value the wait
    // returned.
    co_return OpOutcome{"wait", Value::object({{"condition", o->condition}, {"success", *r}})};
  }
  if (auto* o = std::get_if<BrowseOp::SetCookies>(&op.kind)) {
    // Counted first, since the next line moves the cookies out.
    const size_t n = o->cookies.size();
    auto r = co_await s.set_cookies(std::move(o->cookies));
    co_return outcome("set_cookies", r, Value::object({{"cookies_set", n}}));
  }
  if (auto* o = std::get_if<BrowseOp::SetExtraHeaders>(&op.kind)) {
    const size_t n = o->headers.size();
    auto r = co_await s.set_extra_headers(pairs(o->headers));
    co_return outcome("set_extra_headers", r, Value::object({{"headers_set", n}}));
  }
  // The last alternative has no test of its own. std::get throws std::bad_variant_access if a new
  // kind of operation reaches this point, so a new one needs its branch above.
  auto& o = std::get<BrowseOp::SetLocalStorage>(op.kind);
  const size_t n = o.items.size();
  auto r = co_await s.set_local_storage(o.origin, pairs(o.items));
  co_return outcome("set_local_storage", r, Value::object({{"items_set", n}, {"origin", o.origin}}));
}

}  // namespace vek::browser
