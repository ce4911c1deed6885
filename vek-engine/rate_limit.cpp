// Token buckets, the limiter's maps, and taking a token before a call.
#include "vek-engine/detail/rate_limit.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vek-base/async/timer.hpp"

namespace vek::engine {

// The bucket starts full, so `capacity` calls can pass at once before any waiting starts. Nothing
// is checked here; `for_limit` does the checking.
TokenBucket::TokenBucket(double capacity, double refill_per_second, MonoClock::time_point now)
    : tokens_(capacity), capacity_(capacity), refill_per_second_(refill_per_second), last_refill_(now) {}

Error bad_rate_limit(std::string_view tool, const ir::RateLimit& limit) {
  return Error(fmt::format("invalid rate limit for tool '{}': {} calls per {} seconds", tool, limit.max_calls,
                           limit.per_seconds),
               ErrorKind::value);
}

// The error built here carries an empty tool name, because a bucket does not know its tool;
// `insert_tool` builds it again with the name.
Result<TokenBucket> TokenBucket::for_limit(const ir::RateLimit& limit, MonoClock::time_point now) {
  // Zero calls would never grant a token and wait forever; a zero, negative or non-finite period
  // would refill without bound or give negative waits.
  if (limit.max_calls == 0 || !(limit.per_seconds > 0) || !std::isfinite(limit.per_seconds))
    return std::unexpected(bad_rate_limit("", limit));
  double capacity = static_cast<double>(limit.max_calls);
  // The rate is the capacity spread over the period: 5 calls per 1 second refill 5 tokens a
  // second, 1 call per 10 seconds refills 0.1.
  return TokenBucket(capacity, capacity / limit.per_seconds, now);
}

// No timer fills the bucket. The tokens earned since the last look are added whenever it is asked,
// so both public questions below refill first.
void TokenBucket::refill(MonoClock::time_point now) {
  auto elapsed = now > last_refill_ ? now - last_refill_ : MonoClock::duration::zero();
  double secs = std::chrono::duration<double>(elapsed).count();
  double sum = tokens_ + refill_per_second_ * secs;
  // `std::min` would pass a NaN sum through, and a NaN count never compares as 1 or more, so the
  // bucket would refuse for good; it becomes full instead.
  tokens_ = std::isnan(sum) ? capacity_ : std::min(sum, capacity_);
  last_refill_ = now;
}

bool TokenBucket::try_acquire(MonoClock::time_point now) {
  refill(now);
  // Only a whole token is taken. A fraction stays in the bucket and counts towards the next one.
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

double TokenBucket::wait_time(MonoClock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0) return 0.0;
  // An empty bucket at 5 tokens a second gives (1 - 0) / 5 = 0.2 seconds.
  return (1.0 - tokens_) / refill_per_second_;
}

boost::asio::awaitable<void> RateLimiter::set_config(std::string name, ir::RateLimit limit) {
  auto configs = co_await configs_.lock();
  configs->insert_or_assign(std::move(name), limit);
}

boost::asio::awaitable<void> RateLimiter::set_limit(std::string name, TokenBucket bucket) {
  auto buckets = co_await buckets_.lock();
  buckets->insert_or_assign(std::move(name), bucket);
  // The flag is set after the insertion and while the lock is held. Its release store pairs with
  // the acquire load in `try_has_bucket`, which skips the lock as long as no bucket was ever set.
  any_bucket_.store(true, std::memory_order_release);
}

boost::asio::awaitable<std::optional<ir::RateLimit>> RateLimiter::config(std::string_view name) {
  auto configs = co_await configs_.lock();
  auto it = configs->find(std::string(name));
  if (it == configs->end()) co_return std::nullopt;
  co_return it->second;
}

// The caller gets a copy, so taking tokens from it leaves the limiter's own bucket as it was.
boost::asio::awaitable<std::optional<TokenBucket>> RateLimiter::bucket(std::string_view name) {
  auto buckets = co_await buckets_.lock();
  auto it = buckets->find(std::string(name));
  if (it == buckets->end()) co_return std::nullopt;
  co_return it->second;
}

// Never suspends. An empty answer means that the lock was busy and nothing is known.
std::optional<bool> RateLimiter::try_has_bucket(std::string_view name) {
  if (!any_bucket_.load(std::memory_order_acquire)) return false;
  auto buckets = buckets_.try_lock();
  if (!buckets) return std::nullopt;
  return (*buckets)->contains(std::string(name));
}

bool may_limit(RateLimiter& limiter, std::string_view tool) { return limiter.try_has_bucket(tool).value_or(true); }

// The lock is held only for the callback, not for the sleep. A sleeper has no token reserved:
// another caller may take the one it waited for, so it tries again after each sleep. A tool
// without a bucket passes at once.
boost::asio::awaitable<void> acquire_token(RateLimiter& limiter, std::string_view tool) {
  for (;;) {
    std::optional<double> wait;
    co_await limiter.with_bucket(tool, [&](TokenBucket* bucket) {
      if (bucket && !bucket->try_acquire()) wait = bucket->wait_time();
    });
    if (!wait) co_return;
    // Buckets are built only from limits with calls and a positive finite period, so the wait
    // is finite; a wait that is not a number cannot be slept and lets the call through.
    if (std::isnan(*wait)) co_return;
    // Casting more seconds than the clock's duration can hold would overflow, so long waits are
    // cut to the maximum.
    auto d = std::chrono::duration<double>(std::max(*wait, 0.0));
    auto limit = std::chrono::duration<double>(async::Clock::duration::max());
    co_await async::sleep_for(d >= limit ? async::Clock::duration::max()
                                         : std::chrono::duration_cast<async::Clock::duration>(d));
  }
}

}  // namespace vek::engine
