// Action dispatch: one attempt of one action by its type. State reads, writes and assertions
// work on the runtime's state store; a tool call goes, in this order, through the result cache,
// the tool's rate limit, the attached inference and memory engines, the caller's tool callback
// and the built-in tools, and the first that answers decides.
//
// `dispatch_action` may run concurrently for many actions of one runtime. It holds at most one
// lock at a time and none while a tool runs or a rate-limited call sleeps, so the caller may
// drop it at any wait (a timeout) with every lock given back; what it already did stays done.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"

namespace vek::engine {

// The action's output, or its error text.
using ActionOutcome = std::expected<json::Value, std::string>;

boost::asio::awaitable<ActionOutcome> dispatch_action(Runtime& rt, const ir::Action& action);
// The same attempt for the action types answered without waiting (state reads, writes and
// assertions); nothing for a tool call, which must go through `dispatch_action`.
std::optional<ActionOutcome> dispatch_at_once(Runtime& rt, const ir::Action& action);

// SipHash-1-3 with both keys zero: stable across runs and processes.
uint64_t siphash13(std::string_view data);
// "{tool}:{hash}": the hash, in lower-case hexadecimal, of the parameters' compact text (keys
// sorted at every level) followed by one byte 0xFF.
std::string canonical_cache_key(std::string_view tool, const json::Value& params);

// A copy of the live cached value for this call, or nothing. Only tools with a lifetime are
// looked up; an expired entry found is removed.
boost::asio::awaitable<std::optional<json::Value>> cache_lookup(ResultCache& cache, std::string_view tool,
                                                                const json::Value& params);
// Keeps `value` under the call's key with the tool's current lifetime; nothing for a tool
// without one. The lifetime and entry locks are never held together.
boost::asio::awaitable<void> cache_store(ResultCache& cache, std::string_view tool, const json::Value& params,
                                         json::Value value);
// Returns once the tool's bucket gave a token (at once for a tool without a bucket). Sleeps
// with no lock held.
boost::asio::awaitable<void> acquire_token(RateLimiter& limiter, std::string_view tool);

}  // namespace vek::engine
