// Action dispatch: one attempt of one action by its type. State reads, writes and assertions
// work on the runtime's state store; a tool call goes, in this order, through the result cache,
// the tool's rate limit, the attached inference and memory engines, the caller's tool callback
// and the built-in tools, and the first that answers decides.
//
// `dispatch_action` may run concurrently for many actions of one runtime. It holds at most one
// lock at a time and none while a tool runs or a rate-limited call sleeps, so the caller may
// drop it at any wait (a timeout) with every lock given back; what it already did stays done.
// The tool callback and the built-in file tools run on the blocking pool, so the calls of one
// level overlap and a dropped call's late answer is discarded.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/state_store.hpp"

namespace vek::engine {

// The action's output, or its error text.
using ActionOutcome = std::expected<json::Value, std::string>;

// With `writes`, a state write is noted there (for a rollback) as well as in the history, and
// stamped `at` (the attempt's start; when made if not given); without, it is stamped when made.
boost::asio::awaitable<ActionOutcome> dispatch_action(Runtime& rt, const ir::Action& action,
                                                      ir::WriteLog* writes = nullptr, Timestamp at = {});
// The same attempt for the action types answered without waiting (state reads, writes and
// assertions); nothing for a tool call, which must go through `dispatch_action`.
std::optional<ActionOutcome> dispatch_at_once(Runtime& rt, const ir::Action& action, ir::WriteLog* writes = nullptr,
                                              Timestamp at = {});

}  // namespace vek::engine
