// The tool-result cache: per-tool lifetimes and the cached entries, each map behind its own
// asynchronous mutex (never both held at once); the hit and miss counters are atomic.
//
// An entry is found by its cache key (the tool and a hash of the parameters' canonical text
// under this process's hash key) and served only when the parameters it keeps are the call's
// own, so two calls whose hashes collide never get each other's result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/json/value.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-base/hash.hpp"
#include "vek-engine/detail/rate_limit.hpp"

namespace vek::engine {

struct CacheEntry {
  json::Value value;
  MonoClock::time_point stored_at;
  std::chrono::nanoseconds ttl{};
  std::string params;  // the canonical text of the parameters it was stored for
  // Expired once strictly more than `ttl` has passed since `stored_at`; live at exactly `ttl`.
  bool is_expired(MonoClock::time_point now = MonoClock::now()) const;
};

class ResultCache {
 public:
  // The lifetime of a tool's results, replacing an earlier one.
  boost::asio::awaitable<void> set_ttl(std::string name, std::chrono::nanoseconds ttl);
  boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> ttl(std::string_view name);
  // Whether the tool has a lifetime, when that is known without waiting: empty while the
  // lifetimes' lock is taken. Until the first lifetime is set no lock is needed at all.
  std::optional<bool> try_has_ttl(std::string_view name);
  // Runs `fn(entries)` under the entries' lock.
  template <class F>
  boost::asio::awaitable<void> with_entries(F fn) {
    auto entries = co_await entries_.lock();
    fn(*entries);
  }

  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};

 private:
  async::Guarded<std::unordered_map<std::string, CacheEntry>> entries_;
  async::Guarded<std::unordered_map<std::string, std::chrono::nanoseconds>> ttls_;
  std::atomic<bool> any_ttl_{false};  // set with the first lifetime; lifetimes are never removed
};

// "{tool}:{hash}": SipHash-1-3 under `key`, in lower-case hexadecimal, of the parameters'
// compact text (keys sorted at every level) followed by one byte 0xFF. With the zero key (the
// default) a key is the same in every process; the cache uses its process's key.
std::string canonical_cache_key(std::string_view tool, const json::Value& params, const HashKey& key = {});

// Whether a call of `tool` may be served from the cache or stored in it: false only when the
// tool certainly has no lifetime now. Never waits, so a caller skips the cache without
// suspending for the tools that have none (most of them).
bool may_cache(ResultCache& cache, std::string_view tool);

// A copy of the live cached value for this call, or nothing. Only tools with a lifetime are
// looked up; an expired entry found is removed.
boost::asio::awaitable<std::optional<json::Value>> cache_lookup(ResultCache& cache, std::string_view tool,
                                                                const json::Value& params);
// Keeps `value` under the call's key with the tool's current lifetime; nothing for a tool
// without one. The lifetime and entry locks are never held together.
boost::asio::awaitable<void> cache_store(ResultCache& cache, std::string_view tool, const json::Value& params,
                                         json::Value value);

}  // namespace vek::engine
