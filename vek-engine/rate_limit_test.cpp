// Token buckets: refill, waits, bad settings; the limiter's maps.
#include <gtest/gtest.h>

#include <cmath>

#include "vek-base/async/runtime.hpp"
#include "vek-engine/detail/rate_limit.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;

// Every call gets an explicit time, so the test never sleeps. At 5 tokens a second, one token
// takes 200 ms.
TEST(TokenBucket, FivePerSecond) {
  auto t0 = MonoClock::now();
  auto b = TokenBucket::for_limit({5, 1.0}, t0);
  ASSERT_TRUE(b);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b->try_acquire(t0)) << i;
  EXPECT_FALSE(b->try_acquire(t0));
  EXPECT_DOUBLE_EQ(b->wait_time(t0), 0.2);
  // After 100 ms half a token is back, and the missing half takes 0.5 / 5 = 0.1 seconds.
  EXPECT_NEAR(b->wait_time(t0 + 100ms), 0.1, 1e-9);  // shrinks as time passes
  EXPECT_EQ(b->wait_time(t0 + 200ms), 0.0);          // exactly 0 once a token is there
  EXPECT_TRUE(b->try_acquire(t0 + 200ms));
}

TEST(TokenBucket, RefillIsCappedAndFractionsAccumulate) {
  auto t0 = MonoClock::now();
  // Built directly: capacity 2, refilled at 1 token a second.
  TokenBucket b(2, 1, t0);
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_TRUE(b.try_acquire(t0));
  // Half a second adds 0.5 token. The refusal does not use it up, so another 0.5 second is left to
  // wait.
  EXPECT_FALSE(b.try_acquire(t0 + 500ms));
  EXPECT_DOUBLE_EQ(b.tokens(), 0.5);
  EXPECT_DOUBLE_EQ(b.wait_time(t0 + 500ms), 0.5);
  // Called for its refill: the hour would bring 3600 tokens, but the count stops at the capacity.
  b.wait_time(t0 + 1h);
  EXPECT_EQ(b.tokens(), 2.0);
  // A clock reading earlier than the last refill adds nothing.
  EXPECT_TRUE(b.try_acquire(t0));
  EXPECT_EQ(b.tokens(), 1.0);

  // `for_limit` takes whole calls and refuses zero, so only the constructor can give a capacity
  // below 1. The wait is (1 - 0.25) / 0.5 = 1.5 seconds.
  TokenBucket quarter(0.25, 0.5, t0);
  EXPECT_DOUBLE_EQ(quarter.wait_time(t0), 1.5);
  EXPECT_FALSE(quarter.try_acquire(t0 + 1h));  // a capacity below 1 never grants
  EXPECT_EQ(quarter.tokens(), 0.25);
}

TEST(TokenBucket, BadSettingsAreRefused) {
  // NaN fails the `> 0` comparison, while infinity passes it and is caught by the finiteness test.
  for (ir::RateLimit bad : {ir::RateLimit{0, 1.0}, ir::RateLimit{5, 0.0}, ir::RateLimit{5, -1.0},
                            ir::RateLimit{5, std::nan("")}, ir::RateLimit{5, INFINITY}}) {
    auto b = TokenBucket::for_limit(bad);
    EXPECT_FALSE(b) << bad.max_calls << "/" << bad.per_seconds;
    if (!b) EXPECT_EQ(b.error().kind, ErrorKind::value);
  }
  EXPECT_EQ(bad_rate_limit("t", {0, 1.5}).message, "invalid rate limit for tool 't': 0 calls per 1.5 seconds");
}

TEST(RateLimiter, MapsReplaceWithFullBuckets) {
  RateLimiter limiter;
  auto run = [&]() -> boost::asio::awaitable<void> {
    // At 0.1 token a second, the second attempt below fails unless the test takes ten seconds;
    // replacing the bucket then brings a full one.
    co_await limiter.set_config("t", {1, 10});
    co_await limiter.set_limit("t", *TokenBucket::for_limit({1, 10}));
    bool got = false;
    co_await limiter.with_bucket("t", [&](TokenBucket* b) { got = b && b->try_acquire(); });
    EXPECT_TRUE(got);
    co_await limiter.with_bucket("t", [&](TokenBucket* b) { got = b && b->try_acquire(); });
    EXPECT_FALSE(got);
    co_await limiter.set_limit("t", *TokenBucket::for_limit({1, 10}));
    co_await limiter.with_bucket("t", [&](TokenBucket* b) { got = b && b->try_acquire(); });
    EXPECT_TRUE(got);
    bool none = false;
    // The callback also runs for an unknown name, with a null pointer.
    co_await limiter.with_bucket("other", [&](TokenBucket* b) { none = b == nullptr; });
    EXPECT_TRUE(none);
    // Only a tool known to have no bucket skips the limiter; while the buckets are held it
    // cannot be known.
    EXPECT_TRUE(may_limit(limiter, "t"));
    EXPECT_FALSE(may_limit(limiter, "other"));
    bool busy = false;
    // The callback runs with the buckets locked, so `try_lock` fails and even a tool without a
    // bucket gets the cautious answer.
    co_await limiter.with_bucket("t", [&](TokenBucket*) { busy = may_limit(limiter, "other"); });
    EXPECT_TRUE(busy);
    EXPECT_EQ(co_await limiter.config("t"), (ir::RateLimit{1, 10}));
  };
  // `run` stays in scope until the coroutine is done, which matters because the coroutine uses the
  // lambda's captures.
  async::block_on(run());
}

}  // namespace
}  // namespace vek::engine
