// The executor runtime: the record the proposal executor works on. It bundles the state store,
// the tool registry, the policy registry, the event log, the rate limiter, the result cache, the
// tool-callback slot, the idempotent results, the optional budget and limits, optional engine
// handles, the replanner slot, the replan settings, the built-in tool catalog and the learning
// switch.
//
// A Runtime is shared (by std::shared_ptr) between the thread that blocks on the asynchronous
// runtime and its tasks. Every member that can change sits behind its own asynchronous lock and
// is reachable only through the guard that taking that lock returns (the state store, the
// cache, the limiter and the memory engine's slot have locks of their own inside). No operation
// waits, for one of these locks or anything else, while it holds one. Actions run one after
// another on one stack may hold several at once (the registries their checks read, for
// reading, and the event log; see `InlineHolds`), but take each only by trying it, and give the
// event log back before an action goes on to call its tool. `without_lock` is only for the owner
// of a runtime that nobody else can reach yet (or any more). Nothing here fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-engine/detail/cache.hpp"
#include "vek-engine/detail/rate_limit.hpp"
#include "vek-eventlog/event_log.hpp"
#include "vek-ir/policy.hpp"
#include "vek-ir/result.hpp"
#include "vek-ir/state_store.hpp"
#include "vek-ir/tool_entry.hpp"

namespace vek::engine {

// The full description of a built-in tool: its registry entry, its category ("filesystem",
// "utility") and further optional settings.
struct ToolSchema {
  ir::ToolEntry entry;
  std::optional<std::string> category;
  bool operator==(const ToolSchema&) const = default;
};

// The caller's tool function for the tools the system does not serve itself: the tool's
// result, or an error text.
class ToolCallback {
 public:
  virtual ~ToolCallback() = default;
  virtual boost::asio::awaitable<std::expected<json::Value, std::string>> call(std::string tool,
                                                                               json::Value parameters) = 0;
};

// Limits the executor checks before each action; a count or cost at or above its limit stops
// the proposal's remaining actions.
struct CostBudget {
  std::optional<double> max_cost;
  std::optional<uint32_t> max_tool_calls;
  std::optional<uint32_t> max_actions;
};

struct Capabilities {
  std::optional<uint32_t> max_actions;
  std::unordered_set<std::string> allowed_tools;
  std::unordered_set<std::string> denied_tools;
  std::unordered_set<std::string> allowed_state_keys;
  // Not denied, and allowed when the allowed set is empty or names it.
  bool tool_allowed(const std::string& tool) const;
  bool state_key_allowed(const std::string& key) const;
};

struct ReplanConfig {
  uint32_t max_replans = 0;  // 0: no replanning
  uint64_t delay_ms = 0;
  bool verify_replans = true;
  bool operator==(const ReplanConfig&) const = default;
};

// Asks for a replacement proposal; defined with the replan loop.
class Replanner;
// The folder of trajectory lines; defined with the executor.
class TrajectoryStore;
// The memory engine behind its asynchronous mutex; defined where a memory engine is attached.
struct MemorySlot;
// The inference tools the dispatch routes to (vek-engine/engines.hpp).
class InferenceTools;

using ToolRegistry = async::RwGuarded<ir::ToolMap>;
using PolicyTable = async::RwGuarded<ir::PolicyRegistry>;
using SharedEventLog = async::Guarded<eventlog::EventLog>;
using ToolCatalog = async::RwGuarded<std::unordered_map<std::string, ToolSchema>>;
// Finished results of idempotent actions by dedup key.
using IdempotentResults = std::unordered_map<std::string, ir::ActionResult>;

class Runtime {
 public:
  // Every member new and empty: no tools, policies or events, no callback, replan {0, 0, true},
  // learning off.
  Runtime();
  // The same, but sharing the given state, event log and policies with their other holders;
  // everything else fresh and private.
  static Runtime with_shared_parts(std::shared_ptr<ir::StateStore> state, std::shared_ptr<SharedEventLog> event_log,
                                   std::shared_ptr<PolicyTable> policies);
  // The runtime with `callback` in its slot (an earlier one is released). For a runtime that is
  // not yet shared, so the slot is taken without waiting.
  static Runtime with_tool_callback(Runtime runtime, std::shared_ptr<ToolCallback> callback);

  Runtime(Runtime&&) = default;
  Runtime& operator=(Runtime&&) = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::shared_ptr<ir::StateStore> state;
  std::shared_ptr<ToolRegistry> tools;
  std::shared_ptr<PolicyTable> policies;
  std::shared_ptr<SharedEventLog> event_log;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<ResultCache> result_cache;
  async::Guarded<std::shared_ptr<ToolCallback>> tool_callback;
  async::Guarded<IdempotentResults> idempotent_results;
  async::RwGuarded<std::optional<CostBudget>> cost_budget;
  async::RwGuarded<std::optional<Capabilities>> capabilities;
  std::shared_ptr<InferenceTools> inference;
  std::shared_ptr<MemorySlot> memory;
  std::shared_ptr<TrajectoryStore> trajectory_store;
  async::Guarded<std::shared_ptr<Replanner>> replanner;
  async::RwGuarded<ReplanConfig> replan_config;
  std::shared_ptr<ToolCatalog> tool_catalog;
  bool learning_enabled = false;
};

// Replaces the tool callback under the slot's lock (the previous one is released).
boost::asio::awaitable<void> set_tool_callback(Runtime& rt, std::shared_ptr<ToolCallback> callback);
// Replaces the replan settings under their write lock.
boost::asio::awaitable<void> set_replan_config(Runtime& rt, ReplanConfig config);
// The number of stored events, under the event log's lock.
boost::asio::awaitable<size_t> event_count(Runtime& rt);

}  // namespace vek::engine
