// A tool registry entry: what the registry knows of one tool. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "records/json/value.hpp"

namespace vek::ir {

// `max_calls` calls per `per_seconds` seconds.
struct RateLimit {
  uint32_t max_calls = 0;
  double per_seconds = 0;
  bool operator==(const RateLimit&) const = default;
};

struct ToolEntry {
  std::string name;  // also the registry key
  std::string description;
  json::Value parameters = json::Value::object();  // a JSON Schema; validation reads its "required"
  std::optional<json::Value> result_schema;
  std::optional<uint64_t> cache_ttl_secs;  // none: results are not cached
  std::optional<RateLimit> rate_limit;     // none: unlimited
  bool read_only = false;
  bool operator==(const ToolEntry&) const = default;
};

// The registry map: tool name -> entry.
using ToolMap = std::unordered_map<std::string, ToolEntry>;

// An entry known by name only: empty description, empty parameters object, nothing else.
ToolEntry bare_tool_entry(std::string name);

}  // namespace vek::ir
