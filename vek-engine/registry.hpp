// Registering tools in a runtime, and the runtime-bound bodies of the Python tool, policy and
// verification methods. All are coroutines on the shared asynchronous runtime; each takes one
// of the runtime's locks at a time and releases it before the next.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-base/error.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::engine {

// Enters `entry` under its name: first its cache lifetime, then its rate limit (setting and a
// full new bucket), then the registry entry, replacing one of the same name. An absent
// lifetime or limit leaves the earlier registration's in place. A rate limit of zero calls or
// a period that is not a positive finite number is refused before anything changes.
boost::asio::awaitable<Result<void>> insert_tool(Runtime& rt, ir::ToolEntry entry);

// A tool known by name only: empty description, empty parameters object, nothing else.
boost::asio::awaitable<void> register_tool(Runtime& rt, std::string name);

// `insert_tool` of the schema's entry, and the whole schema into the catalog.
boost::asio::awaitable<Result<void>> register_schema(Runtime& rt, ToolSchema schema);

// The names in the registry, read under its read lock.
boost::asio::awaitable<verify::ToolNames> registered_tool_names(Runtime& rt);

// Appends a policy (empty description) under the registry's write lock. The check is built
// beforehand by `ir::make_rule`, which refuses an unknown rule.
boost::asio::awaitable<void> add_policy(Runtime& rt, std::string name, ir::PolicyCheck check);

}  // namespace vek::engine
