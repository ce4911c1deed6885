// Building runtimes and the small runtime-wide operations.
#include "vek-engine/runtime.hpp"

#include "vek-base/async/asio.hpp"
#include "vek-base/heap.hpp"

namespace vek::engine {

namespace {

// Room for the buffers of a proposal of tens of thousands of actions, kept from one proposal to
// the next.
constexpr size_t kHeapTopPad = size_t{64} << 20;

}  // namespace

// Denial wins: with "a" in both sets and "b" only in the allowed one, "a" is refused and "b"
// passes. With both sets empty, each tool passes.
bool Capabilities::tool_allowed(const std::string& tool) const {
  return !denied_tools.contains(tool) && (allowed_tools.empty() || allowed_tools.contains(tool));
}

// State keys have no denied set. An empty set admits each key, so it cannot be used to mean that
// no key is allowed.
bool Capabilities::state_key_allowed(const std::string& key) const {
  return allowed_state_keys.empty() || allowed_state_keys.contains(key);
}

Runtime::Runtime()
    : state(std::make_shared<ir::StateStore>()),
      tools(std::make_shared<ToolRegistry>()),
      policies(std::make_shared<PolicyTable>()),
      event_log(std::make_shared<SharedEventLog>()),
      rate_limiter(std::make_shared<RateLimiter>()),
      result_cache(std::make_shared<ResultCache>()),
      tool_catalog(std::make_shared<ToolCatalog>()) {
  keep_heap_top(kHeapTopPad);
}

Runtime Runtime::with_shared_parts(std::shared_ptr<ir::StateStore> state, std::shared_ptr<SharedEventLog> event_log,
                                   std::shared_ptr<PolicyTable> policies) {
  // Starts from a complete runtime so that the parts not replaced below are private to the new
  // one. The state, log and policies built here are dropped by the assignments.
  Runtime rt;
  rt.state = std::move(state);
  rt.event_log = std::move(event_log);
  rt.policies = std::move(policies);
  return rt;
}

Runtime Runtime::with_tool_callback(Runtime runtime, std::shared_ptr<ToolCallback> callback) {
  runtime.tool_callback.without_lock() = std::move(callback);
  return runtime;
}

boost::asio::awaitable<void> set_tool_callback(Runtime& rt, std::shared_ptr<ToolCallback> callback) {
  // Declared before the guard because locals are destroyed in reverse order: the lock is given
  // back first, and only then can the old callback's destructor run.
  std::shared_ptr<ToolCallback> previous;  // released after the lock
  auto slot = co_await rt.tool_callback.lock();
  previous = std::exchange(*slot, std::move(callback));
}

boost::asio::awaitable<void> set_replan_config(Runtime& rt, ReplanConfig config) {
  auto settings = co_await rt.replan_config.write();
  *settings = config;
}

boost::asio::awaitable<size_t> event_count(Runtime& rt) {
  auto log = co_await rt.event_log->lock();
  co_return log->event_count();
}

}  // namespace vek::engine
