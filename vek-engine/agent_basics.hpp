// The schemas of the seven built-in tools and their registration. Registration lets actions
// that name them pass validation and turns on result caching for the five that change nothing;
// the dispatch finds the tools by name whether or not they are registered.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-engine/runtime.hpp"

namespace vek::engine {

// read_file, list_dir, find_files, grep_files, calculate, write_file, edit_file, in this order.
std::vector<ToolSchema> builtin_tool_schemas();

// Registers each schema in turn, in the tool registry (with its cache lifetime) and the
// catalog; an entry of the same name is replaced.
boost::asio::awaitable<void> register_agent_basics(Runtime& rt);

}  // namespace vek::engine
