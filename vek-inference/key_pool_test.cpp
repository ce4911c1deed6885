// The key pool: reading keys from the environment, registration, rotation, load scores,
// cooldown after rate limits, and the outcome counts.
#include "vek-inference/detail/key_pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

// Checks the key pool against real environment variables and a clock set by hand. EnvVar sets a
// variable for one scope and unsets it at the end, without restoring an earlier value; the
// fixture's pool asks its clock through a callback, so a test moves time by changing a member. The
// tests then acquire keys, report outcomes, and read the counts back through the endpoint pointer.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) { setenv(name.c_str(), value, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

std::vector<std::pair<std::string, std::string>> keys_of(const std::vector<PooledKey>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : keys) out.emplace_back(k.label, k.key);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case sets K, reads it and compares label and key pairs. The fourth holds nothing but a
// comma and so yields no keys, whereas the empty value yields one empty key. The fifth shows that
// multi-byte white space and tabs are trimmed too, and the last that a byte invalid in UTF-8
// discards the whole value.
TEST(KeyPoolEnv, ReadingRule) {
  struct Case {
    const char* value;
    Pairs want;
  } cases[] = {
      {"a, b,,c", {{"K[0]", "a"}, {"K[1]", "b"}, {"K[3]", "c"}}},
      {" one key ", {{"K", " one key "}}},
      {"", {{"K", ""}}},
      {",", {}},
      {"x,\xE3\x80\x80y\t,", {{"K[0]", "x"}, {"K[1]", "y"}}},
      {"bad\xFF", {}},
  };
  for (const auto& c : cases) {
    EnvVar k("K", c.value);
    EXPECT_EQ(keys_of(read_env_keys("K")), c.want) << c.value;
  }
  unsetenv("K");
  EXPECT_TRUE(read_env_keys("K").empty());
}

class KeyPoolTest : public ::testing::Test {
 protected:
  uint64_t now = 1'000'000;
  std::optional<uint64_t> clock() { return clock_ok ? std::optional(now) : std::nullopt; }
  bool clock_ok = true;
  // Declared last, so that the time and the flag its callback reads are initialised before it.
  KeyPool pool{[this] { return clock(); }};
};

TEST_F(KeyPoolTest, RegistrationAddsOnlyNewKeys) {
  EnvVar a("VEK_TEST_A", "k1,k2");
  EnvVar b("VEK_TEST_B", "single");
  pool.register_endpoint("e", {"VEK_TEST_A", "VEK_TEST_B"});
  auto first = pool.acquire_key("e");
  ASSERT_TRUE(first);
  pool.record_success("e", first->label, 10, 5, 0);
  // Registering the same variables again must neither duplicate the three keys nor reset the
  // counts just recorded.
  pool.register_endpoint("e", {"VEK_TEST_A", "VEK_TEST_B"});
  const EndpointKeys* e = pool.endpoint("e");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(keys_of(e->keys), (Pairs{{"VEK_TEST_A[0]", "k1"}, {"VEK_TEST_A[1]", "k2"}, {"VEK_TEST_B", "single"}}));
  EXPECT_EQ(e->stats.at("VEK_TEST_A[0]").total_requests, 1u);
  EXPECT_EQ(e->stats.at("VEK_TEST_A[0]").successes, 1u);
  // New pieces of a split variable join; a single-key variable is never read again.
  setenv("VEK_TEST_A", "k1,k2,k3", 1);
  setenv("VEK_TEST_B", "changed", 1);
  // The endpoint already exists, so its entry is extended in place and the pointer e still shows
  // it. The third piece lands behind VEK_TEST_B because new keys are appended.
  pool.register_endpoint("e", {"VEK_TEST_A", "VEK_TEST_B"});
  EXPECT_EQ(keys_of(e->keys), (Pairs{{"VEK_TEST_A[0]", "k1"},
                                     {"VEK_TEST_A[1]", "k2"},
                                     {"VEK_TEST_B", "single"},
                                     {"VEK_TEST_A[2]", "k3"}}));
  // A name listed twice in one call contributes twice.
  EnvVar c("VEK_TEST_C", "c");
  pool.register_endpoint("e2", {"VEK_TEST_C", "VEK_TEST_C"});
  EXPECT_EQ(pool.endpoint("e2")->keys.size(), 2u);
  EXPECT_FALSE(pool.acquire_key("unknown"));
  // An endpoint registered from an unset variable exists but has no keys, and acquiring from it
  // gives nothing, just as for an unknown one.
  pool.register_endpoint("empty", {"VEK_TEST_UNSET"});
  EXPECT_FALSE(pool.acquire_key("empty"));
}

TEST_F(KeyPoolTest, RotationThenLowestLoad) {
  EnvVar a("VEK_TEST_A", "k0,k1");
  pool.register_endpoint("e", {"VEK_TEST_A"});
  // Both keys are unused, so rotation starts at index 0. Booking this request ends the rotation,
  // as a used candidate switches selection to scores.
  auto k0 = pool.acquire_key("e");
  ASSERT_TRUE(k0);
  EXPECT_EQ(k0->index, 0u);
  EXPECT_EQ(k0->key, "k0");
  // k0 in flight scores 1000; the unused k1 scores 0.
  auto k1 = pool.acquire_key("e");
  EXPECT_EQ(k1->index, 1u);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[1]").in_flight, 1u);
  // With nothing in flight the score is the token total alone: 50 for k0 against 20 for k1.
  pool.record_success("e", k0->label, 100, 50, 0);
  pool.record_success("e", k1->label, 100, 20, 0);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[1]").in_flight, 0u);
  // Fewer tokens wins.
  EXPECT_EQ(pool.acquire_key("e")->index, 1u);
  pool.record_success("e", "VEK_TEST_A[1]", 1, 30, 0);  // now both 50 tokens; k1 has 2 done
  // Equal tokens, no request in flight: the lower index.
  EXPECT_EQ(pool.acquire_key("e")->index, 0u);
  const auto& s = pool.endpoint("e")->stats.at("VEK_TEST_A[0]");
  EXPECT_EQ(s.total_requests, 2u);
  EXPECT_EQ(s.in_flight, 1u);
  // Only the first of the two requests has finished, so its 100 ms are the whole total.
  EXPECT_EQ(s.total_latency_ms, 100u);
  EXPECT_EQ(s.last_success_at, now);
}

TEST_F(KeyPoolTest, CooldownAfterRateLimit) {
  EnvVar a("VEK_TEST_A", "k0,k1");
  pool.register_endpoint("e", {"VEK_TEST_A"});
  auto k0 = pool.acquire_key("e");
  pool.record_failure("e", k0->label, true);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[0]").rate_limits, 1u);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[0]").last_rate_limit_at, now);
  // One second short of the cooldown: k0 is still skipped and k1 is the sole candidate.
  now += 59;
  EXPECT_EQ(pool.acquire_key("e")->index, 1u);
  pool.record_failure("e", "VEK_TEST_A[1]", false);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[1]").failures, 1u);
  now += 1;  // 60 seconds: a candidate again, and k1 (one failure, no tokens) ties at 0 behind it
  EXPECT_EQ(pool.acquire_key("e")->index, 0u);
}

TEST_F(KeyPoolTest, AllCoolingDownTakesTheOldestAndWarns) {
  EnvVar a("VEK_TEST_A", "k0,k1,k2");
  pool.register_endpoint("e", {"VEK_TEST_A"});
  // Unused keys outside cooldown rotate over a shrinking list. The first pick is k0 and leaves the
  // rotation at 1; of the remaining k1 and k2, 1 % 2 picks k2; k1 comes last. The limits therefore
  // fall one second apart in the order k0, k2, k1, and k0 is the oldest.
  for (int i = 0; i < 3; ++i) {
    auto k = pool.acquire_key("e");
    now += 1;
    pool.record_failure("e", k->label, true);
  }
  // Rate-limited at now-3 (k0), now-2 (k1), now-1 (k2).
  log::CaptureSink sink;
  auto k = pool.acquire_key("e");
  EXPECT_EQ(k->index, 0u);
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "vek_inference::key_pool");
  EXPECT_EQ(records[0].message, "all keys rate-limited, using oldest-cooldown key");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "env_var");
  EXPECT_EQ(records[0].fields[0].value, "VEK_TEST_A[0]");
  for (const auto& r : records)
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("k0"), std::string::npos);  // labels, never keys
  // A clock before the epoch skips every key with a rate limit.
  clock_ok = false;
  // With no clock the cooldown cannot be judged, so selection falls back to the earliest recorded
  // limit, k0 again. A success recorded in that state stores 0 as its time.
  EXPECT_EQ(pool.acquire_key("e")->index, 0u);
  pool.record_success("e", "VEK_TEST_A[0]", 1, 1, 1);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A[0]").last_success_at, 0u);
}

TEST_F(KeyPoolTest, ReportsForUnknownsAndReleases) {
  EnvVar a("VEK_TEST_A", "k0");
  pool.register_endpoint("e", {"VEK_TEST_A"});
  auto k = pool.acquire_key("e");
  // A wrong endpoint and then a wrong label: neither report may touch the real key, whose request
  // stays in flight.
  pool.record_success("other", k->label, 1, 1, 1);
  pool.record_failure("e", "nobody", true);
  EXPECT_EQ(pool.endpoint("e")->stats.at("VEK_TEST_A").in_flight, 1u);
  pool.release("e", k->label);
  pool.release("e", k->label);  // floored at 0
  const auto& s = pool.endpoint("e")->stats.at("VEK_TEST_A");
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_EQ(s.successes + s.failures + s.rate_limits, 0u);
  auto all = pool.all_stats();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all["e"].size(), 1u);
  EXPECT_EQ(all["e"][0].env_var, "VEK_TEST_A");
  // Releasing does not take back the request count made at acquire.
  EXPECT_EQ(all["e"][0].total_requests, 1u);
}

}  // namespace
}  // namespace vek::inference
