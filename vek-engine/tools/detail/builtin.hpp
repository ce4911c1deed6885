// The built-in tools: file reading and search, file writing and editing, and the calculator.
// Each takes the action's parameters (a JSON object; any other value counts as no parameters)
// and answers a JSON object or one error text. They are plain synchronous functions with no
// state and no locks; they make blocking file-system calls on the calling thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace vek::engine::tools {

using ToolResult = std::expected<json::Value, std::string>;
using BuiltinTool = ToolResult (*)(const json::Value& params);

ToolResult read_file(const json::Value& params);
ToolResult list_dir(const json::Value& params);
ToolResult find_files(const json::Value& params);
ToolResult grep_files(const json::Value& params);
ToolResult write_file(const json::Value& params);
ToolResult edit_file(const json::Value& params);
ToolResult calculate(const json::Value& params);

// The built-in tool of exactly that name, or null.
BuiltinTool find_builtin(std::string_view name);
// Whether the built-in tool of that name works on files (every one but the calculator), so its
// calls belong on the blocking pool.
bool touches_files(std::string_view name);

}  // namespace vek::engine::tools
