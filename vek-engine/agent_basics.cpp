// The built-in tools as the registry describes them.
#include "vek-engine/agent_basics.hpp"

#include "vek-base/async/asio.hpp"
#include "vek-engine/registry.hpp"

namespace vek::engine {

namespace {

using json::Value;

// One row of a tool's parameter table: the name becomes the key under "properties", and the type
// and description fill that property's own small schema. The pointers are borrowed, and the tables
// below fill them from string literals, which live as long as the program.
struct Prop {
  const char* name;
  const char* type;
  const char* description;
};

// Turns the rows into one JSON Schema object. For calculate this gives type "object", a
// "properties" object with the single key "expression", and "required" holding ["expression"]. The
// names in `required` are not compared with the rows, so a name changed in one list must be
// changed in the other too.
Value parameters(std::initializer_list<Prop> props, std::initializer_list<const char*> required) {
  json::Object properties;
  for (const auto& p : props) properties.emplace(p.name, Value::object({{"type", p.type}, {"description", p.description}}));
  json::Array req;
  for (const char* r : required) req.emplace_back(r);
  return Value::object({{"type", "object"}, {"properties", Value(std::move(properties))}, {"required", Value(std::move(req))}});
}

// The smallest schema, such as {"type": "integer"}. It nests inside array_of and object_with to
// describe results, which carry no descriptions.
Value type_of(const char* t) { return Value::object({{"type", t}}); }
Value array_of(Value items) { return Value::object({{"type", "array"}, {"items", std::move(items)}}); }
// Unlike parameters(), this writes no "required" list, so a result schema names its fields without
// saying which must be present.
Value object_with(json::Object properties) {
  return Value::object({{"type", "object"}, {"properties", Value(std::move(properties))}});
}

// `params` arrives as a finished schema from parameters(), while `result` is only the map of
// properties and gets its object wrapper here. What is not assigned keeps the default of
// ToolSchema, the rate limit included, and register_agent_basics relies on that.
ToolSchema schema(const char* name, const char* description, Value params, json::Object result,
                  std::optional<uint64_t> ttl, bool read_only, const char* category) {
  ToolSchema s;
  s.entry.name = name;
  s.entry.description = description;
  s.entry.parameters = std::move(params);
  s.entry.result_schema = object_with(std::move(result));
  // In seconds; nullopt means the tool has no lifetime, so its results are not cached.
  s.entry.cache_ttl_secs = ttl;
  s.entry.read_only = read_only;
  s.category = category;
  return s;
}

}  // namespace

// Builds a fresh vector on each call, so the caller may move the schemas out of it.
std::vector<ToolSchema> builtin_tool_schemas() {
  const char* path_desc = "Absolute or relative file path";
  std::vector<ToolSchema> out;
  // Cache entries are told apart by the whole parameter text, so the same path with another offset
  // is a separate entry. With a lifetime of 10 a repeated read may be answered from the cache for
  // up to ten seconds.
  out.push_back(schema("read_file", "Read the contents of a file.",
                       parameters({{"path", "string", path_desc},
                                   {"encoding", "string", "Text encoding (default: utf-8)"},
                                   {"offset", "integer", "0-based starting line offset (optional)"},
                                   {"limit", "integer", "Maximum number of lines to return (optional)"}},
                                  {"path"}),
                       {{"content", type_of("string")}, {"size_bytes", type_of("integer")}}, 10, true, "filesystem"));
  // The result nests three helpers: "entries" is an array whose items are objects with four typed
  // fields.
  out.push_back(schema("list_dir", "List files and directories in a path.",
                       parameters({{"path", "string", "Directory path"},
                                   {"recursive", "boolean", "List recursively (default: false)"},
                                   {"pattern", "string", "Glob pattern filter (optional)"}},
                                  {"path"}),
                       {{"entries", array_of(object_with({{"name", type_of("string")},
                                                          {"path", type_of("string")},
                                                          {"is_dir", type_of("boolean")},
                                                          {"size_bytes", type_of("integer")}}))}},
                       5, true, "filesystem"));
  // Only the pattern is required. The files come back as plain strings, not as objects like the
  // entries of list_dir.
  out.push_back(schema("find_files", "Find files by name or simple glob pattern within a directory tree.",
                       parameters({{"pattern", "string", "File name or simple glob pattern (supports * and ?)"},
                                   {"path", "string", "Root search path (default: .)"},
                                   {"max_results", "integer", "Maximum number of matching files to return (default: 50)"}},
                                  {"pattern"}),
                       {{"files", array_of(type_of("string"))},
                        {"count", type_of("integer")},
                        {"truncated", type_of("boolean")}},
                       5, true, "filesystem"));
  // The pattern here is a regex, whereas find_files takes a glob, so the same text can mean
  // different things to the two tools.
  out.push_back(schema("grep_files", "Search file contents recursively using a regex pattern.",
                       parameters({{"pattern", "string", "Regex pattern to search for"},
                                   {"path", "string", "Root search path (default: .)"},
                                   {"max_results", "integer", "Maximum number of matching lines to return (default: 50)"}},
                                  {"pattern"}),
                       {{"matches", array_of(object_with({{"path", type_of("string")},
                                                          {"line", type_of("integer")},
                                                          {"text", type_of("string")}}))},
                        {"count", type_of("integer")},
                        {"truncated", type_of("boolean")}},
                       5, true, "filesystem"));
  // The hour-long lifetime fits because the expression is the only input: no path is involved, so
  // a file change cannot make a kept result stale.
  out.push_back(schema("calculate", "Evaluate a mathematical expression.",
                       parameters({{"expression", "string", "Mathematical expression to evaluate (e.g., '2 + 3 * 4')"}},
                                  {"expression"}),
                       {{"result", type_of("number")}}, 3600, true, "utility"));
  // No lifetime, because a cached answer would skip the write itself: appending the same line
  // twice has to reach the file twice.
  out.push_back(schema("write_file", "Write content to a file, creating it if it doesn't exist.",
                       parameters({{"path", "string", path_desc},
                                   {"content", "string", "Content to write"},
                                   {"append", "boolean", "Append instead of overwrite (default: false)"}},
                                  {"path", "content"}),
                       {{"bytes_written", type_of("integer")}}, std::nullopt, false, "filesystem"));
  // All three texts are required, so deleting a span means passing an empty new_text rather than
  // leaving it out. Like write_file it changes files and so has no lifetime.
  out.push_back(schema("edit_file", "Replace a unique text span in a file.",
                       parameters({{"path", "string", path_desc},
                                   {"old_text", "string", "Existing text to replace. Must match uniquely."},
                                   {"new_text", "string", "Replacement text"}},
                                  {"path", "old_text", "new_text"}),
                       {{"edited", type_of("string")}, {"diff_summary", type_of("string")}}, std::nullopt, false,
                       "filesystem"));
  return out;
}

// `rt` is held by reference across the waits, so it must outlive the coroutine.
boost::asio::awaitable<void> register_agent_basics(Runtime& rt) {
  // The temporary vector lives until the loop ends, also while a registration is suspended, so
  // moving each schema out of it is sound.
  for (auto& s : builtin_tool_schemas()) {
    // None of the built-in schemas has a rate limit, so registration cannot be refused.
    (void)co_await register_schema(rt, std::move(s));
  }
}

}  // namespace vek::engine
