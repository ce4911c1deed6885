// The tool-result cache: per-tool lifetimes and the cached entries, each map behind its own
// asynchronous mutex (never both held at once); the hit and miss counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/json/value.hpp"
#include "vek-base/async/sync.hpp"
#include "vek-engine/rate_limit.hpp"

namespace vek::engine {

struct CacheEntry {
  json::Value value;
  MonoClock::time_point stored_at;
  std::chrono::nanoseconds ttl{};
  // Expired once strictly more than `ttl` has passed since `stored_at`; live at exactly `ttl`.
  bool is_expired(MonoClock::time_point now = MonoClock::now()) const;
};

class ResultCache {
 public:
  // The lifetime of a tool's results, replacing an earlier one.
  boost::asio::awaitable<void> set_ttl(std::string name, std::chrono::nanoseconds ttl);
  boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> ttl(std::string_view name);
  // Runs `fn(entries)` under the entries' lock.
  template <class F>
  boost::asio::awaitable<void> with_entries(F fn) {
    auto guard = co_await entries_mu_.lock();
    fn(entries_);
  }

  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};

 private:
  async::Mutex entries_mu_;
  std::unordered_map<std::string, CacheEntry> entries_;
  async::Mutex ttls_mu_;
  std::unordered_map<std::string, std::chrono::nanoseconds> ttls_;
};

}  // namespace vek::engine
