// Per-tool call limits: token buckets, and the limiter that holds one bucket per tool.
// A TokenBucket is a plain value, not synchronised; the RateLimiter keeps its maps behind
// asynchronous mutexes, one each, and never holds both.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vek-base/async/guarded.hpp"
#include "vek-base/error.hpp"
#include "vek-ir/tool_entry.hpp"

namespace vek::engine {

using MonoClock = std::chrono::steady_clock;

class TokenBucket {
 public:
  // Full: `capacity` tokens, refilled at `refill_per_second`.
  TokenBucket(double capacity, double refill_per_second, MonoClock::time_point now = MonoClock::now());
  // The bucket of `limit`: `max_calls` tokens, refilled at max_calls / per_seconds. Zero calls
  // or a period that is not a positive finite number is a bad setting and refused (kind value).
  static Result<TokenBucket> for_limit(const ir::RateLimit& limit, MonoClock::time_point now = MonoClock::now());

  // Refills, then takes a token when a whole one is there.
  bool try_acquire(MonoClock::time_point now = MonoClock::now());
  // Refills, then the seconds until a token will be there (0 while one is); takes nothing.
  double wait_time(MonoClock::time_point now = MonoClock::now());

  double tokens() const { return tokens_; }
  double capacity() const { return capacity_; }
  double refill_per_second() const { return refill_per_second_; }

 private:
  void refill(MonoClock::time_point now);
  double tokens_;
  double capacity_;
  double refill_per_second_;
  MonoClock::time_point last_refill_;
};

// "invalid rate limit for tool '{}': {} calls per {} seconds"
Error bad_rate_limit(std::string_view tool, const ir::RateLimit& limit);

class RateLimiter {
 public:
  // The setting as registered, then a full bucket for it (each map under its own lock).
  boost::asio::awaitable<void> set_config(std::string name, ir::RateLimit limit);
  boost::asio::awaitable<void> set_limit(std::string name, TokenBucket bucket);
  // Copies, for inspection.
  boost::asio::awaitable<std::optional<ir::RateLimit>> config(std::string_view name);
  boost::asio::awaitable<std::optional<TokenBucket>> bucket(std::string_view name);
  // Whether the tool has a bucket, when that is known without waiting: empty while the
  // buckets' lock is taken. Until the first bucket is set no lock is needed at all.
  std::optional<bool> try_has_bucket(std::string_view name);
  // Runs `fn(bucket*)` under the buckets' lock; the bucket is null when the tool has none.
  template <class F>
  boost::asio::awaitable<void> with_bucket(std::string_view name, F fn) {
    auto buckets = co_await buckets_.lock();
    auto it = buckets->find(std::string(name));
    fn(it == buckets->end() ? nullptr : &it->second);
  }

 private:
  async::Guarded<std::unordered_map<std::string, ir::RateLimit>> configs_;
  async::Guarded<std::unordered_map<std::string, TokenBucket>> buckets_;
  std::atomic<bool> any_bucket_{false};  // set with the first bucket; buckets are never removed
};

// Whether a call of `tool` may have to wait for a token: false only when the tool certainly
// has no bucket now. Never waits.
bool may_limit(RateLimiter& limiter, std::string_view tool);

// Returns once the tool's bucket gave a token (at once for a tool without a bucket). Sleeps
// with no lock held.
boost::asio::awaitable<void> acquire_token(RateLimiter& limiter, std::string_view tool);

}  // namespace vek::engine
