// What the built-in file tools share: reading their parameters, resolving paths, the
// line-splitting rule, the names every walk skips, the recursive file walk and a bounded read
// that never blocks on a pipe or device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace vek::engine::tools {

namespace fs = std::filesystem;

// A text parameter (a JSON string), or null.
const std::string* text_param(const json::Value& params, std::string_view key);
// A count: a non-negative integer written without fraction or exponent; anything else is absent.
std::optional<uint64_t> count_param(const json::Value& params, std::string_view key);
// A flag: a JSON boolean; anything else is absent.
std::optional<bool> flag_param(const json::Value& params, std::string_view key);

// An absolute path: the text itself when it begins with "/", else the working folder joined with
// it. Not normalised; links not resolved.
std::expected<fs::path, std::string> resolve_path(std::string_view text);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The operating system's description of an error number.
std::string os_error(int err);

// Lines cut at "\n" (a "\r" before it goes too); no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
size_t count_lines(std::string_view text);

// Names starting with "." and "target", "__pycache__", "node_modules".
bool is_skipped_name(std::string_view name);

// Calls `visit` for every regular file below `root` (the root itself when it is a regular file,
// links followed), depth first in the order the system lists entries; links inside the tree are
// not followed. The first error ends the walk and is returned.
std::optional<std::string> walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visit);

// Reads a regular file of at most `max_bytes`, stopping as soon as it is known to be larger.
// Opened without blocking, so a pipe or device is refused instead of waited on.
struct ReadFailure {
  std::string reason;
  bool too_large = false;
};
std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, size_t max_bytes);

}  // namespace vek::engine::tools
