// Cache lifetimes, entry expiry, and the lookup and store around a tool call.
#include "vek-engine/detail/cache.hpp"

#include <fmt/format.h>

#include "records/json/json.hpp"

namespace vek::engine {

namespace {

// The parameters' canonical text: compact, keys sorted (JSON objects keep them so).
std::string canonical_params(const json::Value& params) { return json::to_text(params); }

// Borrows the caller's text to add the closing 0xFF byte instead of copying it. For {"a":1}, 7
// bytes, the hash covers 8 and the text is 7 bytes again on return. The callers depend on that:
// one compares the text with an entry's, the other stores it.
std::string key_of(std::string_view tool, std::string& params_text, const HashKey& key) {
  params_text.push_back(static_cast<char>(0xff));
  std::string out = fmt::format("{}:{:x}", tool, siphash13(params_text, key));
  params_text.pop_back();
  return out;
}

}  // namespace

// A `now` before `stored_at` counts as no time passed, so such an entry is live rather than having
// a negative age.
bool CacheEntry::is_expired(MonoClock::time_point now) const {
  auto elapsed = now > stored_at ? now - stored_at : MonoClock::duration::zero();
  return elapsed > ttl;
}

// Entries already stored keep the lifetime copied into them; a new one applies to later stores
// only.
boost::asio::awaitable<void> ResultCache::set_ttl(std::string name, std::chrono::nanoseconds ttl) {
  auto ttls = co_await ttls_.lock();
  ttls->insert_or_assign(std::move(name), ttl);
  any_ttl_.store(true, std::memory_order_release);
}

boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> ResultCache::ttl(std::string_view name) {
  auto ttls = co_await ttls_.lock();
  auto it = ttls->find(std::string(name));
  if (it == ttls->end()) co_return std::nullopt;
  co_return it->second;
}

// False before the first lifetime is set, empty when the lock is busy, otherwise the map's answer.
std::optional<bool> ResultCache::try_has_ttl(std::string_view name) {
  if (!any_ttl_.load(std::memory_order_acquire)) return false;
  auto ttls = ttls_.try_lock();
  if (!ttls) return std::nullopt;
  return (*ttls)->contains(std::string(name));
}

// Not knowing counts as yes: the caller then goes on to cache_lookup, which waits for the lock and
// settles it.
bool may_cache(ResultCache& cache, std::string_view tool) { return cache.try_has_ttl(tool).value_or(true); }

std::string canonical_cache_key(std::string_view tool, const json::Value& params, const HashKey& key) {
  std::string text = canonical_params(params);
  return key_of(tool, text, key);
}

boost::asio::awaitable<std::optional<json::Value>> cache_lookup(ResultCache& cache, std::string_view tool,
                                                                const json::Value& params) {
  // A tool without a lifetime leaves before the counters, so it adds neither a hit nor a miss.
  if (!co_await cache.ttl(tool)) co_return std::nullopt;
  std::string text = canonical_params(params);
  std::string key = key_of(tool, text, process_hash_key());
  std::optional<json::Value> found;
  co_await cache.with_entries([&](auto& entries) {
    auto it = entries.find(key);
    // An entry stored for other parameters (the hashes collided) is no answer; the store after
    // the call replaces it.
    if (it == entries.end() || it->second.params != text) return;
    // Judged by the entry's own lifetime: stored with 10 s, it stays live that long even if the
    // tool's is now 5 s. A removed entry counts as a miss.
    if (it->second.is_expired()) {
      entries.erase(it);
      return;
    }
    // Copied while the lock is held, since another task may replace the entry once it is released.
    found = it->second.value;
  });
  (found ? cache.hits : cache.misses).fetch_add(1, std::memory_order_relaxed);
  co_return found;
}

boost::asio::awaitable<void> cache_store(ResultCache& cache, std::string_view tool, const json::Value& params,
                                         json::Value value) {
  auto ttl = co_await cache.ttl(tool);
  if (!ttl) co_return;
  std::string text = canonical_params(params);
  std::string key = key_of(tool, text, process_hash_key());
  // The age counts from this store, not from the start of the call. The text is moved away here,
  // so the key has to be made first.
  CacheEntry entry{std::move(value), MonoClock::now(), *ttl, std::move(text)};
  co_await cache.with_entries([&](auto& entries) { entries.insert_or_assign(std::move(key), std::move(entry)); });
}

}  // namespace vek::engine
