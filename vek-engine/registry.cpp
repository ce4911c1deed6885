// Tool registration and the registry-bound method bodies.
#include "vek-engine/registry.hpp"

#include "vek-base/async/asio.hpp"

namespace vek::engine {

// The bucket is built before any lock is taken, so a refused limit leaves the runtime unchanged.
boost::asio::awaitable<Result<void>> insert_tool(Runtime& rt, ir::ToolEntry entry) {
  std::optional<TokenBucket> bucket;
  if (entry.rate_limit) {
    auto b = TokenBucket::for_limit(*entry.rate_limit);
    if (!b) co_return std::unexpected(bad_rate_limit(entry.name, *entry.rate_limit));
    bucket = *b;
  }
  if (entry.cache_ttl_secs)
    co_await rt.result_cache->set_ttl(entry.name, std::chrono::seconds(*entry.cache_ttl_secs));
  // Both steps come before the registry entry, so a call that finds the new entry also finds its
  // limit in place.
  if (entry.rate_limit) {
    co_await rt.rate_limiter->set_config(entry.name, *entry.rate_limit);
    co_await rt.rate_limiter->set_limit(entry.name, *bucket);
  }
  ir::ToolEntry replaced;  // dropped after the lock
  auto tools = co_await rt.tools->write();
  auto it = tools->find(entry.name);
  if (it == tools->end()) {
    // The key is copied first, because `entry` is moved from in the same call and the order of its
    // arguments is not fixed.
    std::string key = entry.name;
    tools->emplace(std::move(key), std::move(entry));
  } else {
    // The old entry is moved out, not destroyed in place. `replaced` is declared before `tools`,
    // so it outlives the write lock.
    replaced = std::exchange(it->second, std::move(entry));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> register_tool(Runtime& rt, std::string name) {
  // A bare entry has no rate limit, so it cannot be refused.
  (void)co_await insert_tool(rt, ir::bare_tool_entry(std::move(name)));
}

boost::asio::awaitable<Result<void>> register_schema(Runtime& rt, ToolSchema schema) {
  // The entry is copied, since the whole schema goes into the catalog below. A refusal returns
  // before the catalog is touched.
  auto inserted = co_await insert_tool(rt, schema.entry);
  if (!inserted) co_return inserted;
  auto catalog = co_await rt.tool_catalog->write();
  std::string key = schema.entry.name;
  catalog->insert_or_assign(std::move(key), std::move(schema));
  co_return Result<void>{};
}

boost::asio::awaitable<verify::ToolNames> registered_tool_names(Runtime& rt) {
  auto tools = co_await rt.tools->read();
  verify::ToolNames names;
  // The names are copied, so the caller can use them without holding the lock.
  for (const auto& [name, entry] : *tools) names.insert(name);
  co_return names;
}

boost::asio::awaitable<void> add_policy(Runtime& rt, std::string name, ir::PolicyCheck check) {
  auto policies = co_await rt.policies->write();
  policies->register_policy(name, "", std::move(check));
}

}  // namespace vek::engine
