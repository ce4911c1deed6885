// Cache entry expiry at its exact boundary; lifetimes replaced by name.
#include <gtest/gtest.h>

#include "vek-base/async/runtime.hpp"
#include "vek-engine/detail/cache.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;

TEST(CacheEntry, LiveAtExactlyTtl) {
  auto t0 = MonoClock::now();
  CacheEntry e{json::Value(1), t0, 10s};
  EXPECT_FALSE(e.is_expired(t0));
  EXPECT_FALSE(e.is_expired(t0 + 10s));
  EXPECT_TRUE(e.is_expired(t0 + 10s + 1ns));
  EXPECT_FALSE(e.is_expired(t0 - 1s));
  CacheEntry zero{json::Value(), t0, 0s};
  EXPECT_FALSE(zero.is_expired(t0));
  EXPECT_TRUE(zero.is_expired(t0 + 1ns));
}

TEST(ResultCache, LifetimesByName) {
  ResultCache cache;
  auto run = [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await cache.ttl("t"));
    EXPECT_FALSE(may_cache(cache, "t"));
    co_await cache.set_ttl("t", 10s);
    EXPECT_TRUE(may_cache(cache, "t"));
    co_await cache.set_ttl("t", 5s);
    EXPECT_EQ(co_await cache.ttl("t"), std::chrono::nanoseconds(5s));
    size_t n = 1;
    co_await cache.with_entries([&](auto& entries) { n = entries.size(); });
    EXPECT_EQ(n, 0u);
  };
  async::block_on(run());
  EXPECT_EQ(cache.hits.load(), 0u);
  EXPECT_EQ(cache.misses.load(), 0u);
}

// An entry answers only the parameters it was stored for, even under the same key (as when two
// hashes collide), and keys are made with this process's hash key, not the fixed one.
TEST(ResultCache, EntryServesOnlyItsOwnParameters) {
  ResultCache cache;
  const json::Value asked = json::Value::object({{"a", 1}});
  const json::Value other = json::Value::object({{"a", 2}});
  EXPECT_NE(canonical_cache_key("t", asked, process_hash_key()), canonical_cache_key("t", asked));
  auto run = [&]() -> boost::asio::awaitable<void> {
    co_await cache.set_ttl("t", 10s);
    co_await cache_store(cache, "t", asked, json::Value("answer"));
    EXPECT_EQ(co_await cache_lookup(cache, "t", asked), json::Value("answer"));
    // The entry moved under the key of other parameters, as a collision would put it.
    co_await cache.with_entries([&](auto& entries) {
      auto node = entries.extract(entries.begin());
      node.key() = canonical_cache_key("t", other, process_hash_key());
      entries.insert(std::move(node));
    });
    EXPECT_FALSE(co_await cache_lookup(cache, "t", other));
  };
  async::block_on(run());
}

}  // namespace
}  // namespace vek::engine
