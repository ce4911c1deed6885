// Breaker transitions on a clock the test moves, and that looking at a breaker changes nothing.
#include "vek-inference/detail/routing_ext.hpp"

#include <gtest/gtest.h>

#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

// Runs breakers with a cooldown of 300 seconds and a threshold of 3 on a clock that moves only
// when a test changes it, so both sides of each time limit can be checked exactly. The tests open
// a breaker with three failures, advance the clock and compare the state, counters and captured
// log messages after each step. Steps within a test build on the state left by earlier ones.
struct Clocked {
  uint64_t now = 1'000'000;
  // The clock captures this, so a copied Clocked would go on reading the original's time.
  CircuitBreakers breakers{300, 3, [this] { return now; }};
  // The optional is dereferenced unchecked, so the id must already have a breaker.
  BreakerState state(std::string_view id) const { return breakers.get(id)->state; }
};

std::vector<std::string> messages(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) out.push_back(r.message);
  return out;
}

TEST(CircuitBreaker, OpensAtTheThirdFailureAndProbesOnceAfterTheCooldown) {
  log::CaptureSink sink;
  Clocked c;
  // Looking up an unknown id creates nothing; the allow call below creates the breaker.
  EXPECT_FALSE(c.breakers.get("m").has_value());
  EXPECT_TRUE(c.breakers.allow("m"));
  c.breakers.record_failure("m");
  c.breakers.record_failure("m");
  EXPECT_EQ(c.breakers.get("m")->failures, 2u);
  EXPECT_EQ(c.state("m"), BreakerState::closed);
  // A success while closed clears the two failures, so the opening below needs three new ones.
  c.breakers.record_success("m");
  EXPECT_EQ(c.breakers.get("m")->failures, 0u);

  for (int i = 0; i < 3; ++i) c.breakers.record_failure("m");
  CircuitBreaker b = *c.breakers.get("m");
  EXPECT_EQ(b.state, BreakerState::open);
  EXPECT_EQ(b.trips, 1u);
  EXPECT_EQ(b.opened_at, c.now);
  auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "circuit breaker: Closed → Open");
  EXPECT_EQ(records.back().target, "vek_inference::routing_ext");
  // The log fields are checked by position: failures first, then trips.
  EXPECT_EQ(records.back().fields.at(0).value, "3");
  EXPECT_EQ(records.back().fields.at(1).value, "1");

  c.now += 10;
  EXPECT_FALSE(c.breakers.passable("m"));
  EXPECT_FALSE(c.breakers.allow("m"));
  c.breakers.record_failure("m");  // counted while open, state kept
  c.breakers.record_success("m");  // a call from before the opening proves nothing
  EXPECT_EQ(c.state("m"), BreakerState::open);
  // Three failures from the opening plus one while open make 4, which also shows that the late
  // success did not clear the count.
  EXPECT_EQ(c.breakers.get("m")->failures, 4u);

  // The wait is 10 + 290 = 300, and the limit is inclusive, so exactly 300 is enough.
  c.now += 290;  // 300 s after the opening
  EXPECT_TRUE(c.breakers.passable("m"));
  EXPECT_EQ(c.state("m"), BreakerState::open);  // looking changes nothing
  EXPECT_TRUE(c.breakers.allow("m"));           // the probe
  EXPECT_EQ(c.state("m"), BreakerState::half_open);
  EXPECT_EQ(messages(sink).back(), "circuit breaker: Open → HalfOpen (cooldown expired)");
  // The probe is taken and its own cooldown has just begun, so other callers are refused until it
  // reports.
  EXPECT_FALSE(c.breakers.passable("m"));
  EXPECT_FALSE(c.breakers.allow("m"));

  c.breakers.record_success("m");
  EXPECT_EQ(c.state("m"), BreakerState::closed);
  EXPECT_EQ(c.breakers.get("m")->failures, 0u);
  EXPECT_EQ(messages(sink).back(), "circuit breaker: HalfOpen → Closed (probe succeeded)");
  EXPECT_TRUE(c.breakers.allow("m"));
}

TEST(CircuitBreaker, AFailedProbeReopensForAnotherCooldown) {
  log::CaptureSink sink;
  Clocked c;
  for (int i = 0; i < 3; ++i) c.breakers.record_failure("m");
  c.now += 300;
  ASSERT_TRUE(c.breakers.allow("m"));
  // The probe fails 5 seconds after it began, and the new cooldown counts from this failure: 299
  // seconds later is still refused, and 300 is allowed.
  c.now += 5;
  c.breakers.record_failure("m");
  CircuitBreaker b = *c.breakers.get("m");
  EXPECT_EQ(b.state, BreakerState::open);
  EXPECT_EQ(b.opened_at, c.now);
  // Trips counts openings: the first by threshold, the second by the failed probe.
  EXPECT_EQ(b.trips, 2u);
  EXPECT_EQ(messages(sink).back(), "circuit breaker: HalfOpen → Open (probe failed)");
  c.now += 299;
  EXPECT_FALSE(c.breakers.allow("m"));
  c.now += 1;
  EXPECT_TRUE(c.breakers.allow("m"));
}

TEST(CircuitBreaker, AProbeWithoutOutcomeIsGivenUpAfterACooldown) {
  Clocked c;
  for (int i = 0; i < 3; ++i) c.breakers.record_failure("m");
  c.now += 300;
  ASSERT_TRUE(c.breakers.allow("m"));  // the probe never reports
  // At 299 seconds after its start the silent probe still holds the slot; one second more frees
  // it.
  c.now += 299;
  EXPECT_FALSE(c.breakers.passable("m"));
  c.now += 1;
  EXPECT_TRUE(c.breakers.passable("m"));
  EXPECT_TRUE(c.breakers.allow("m"));  // a new probe
  // The replacement probe restarts the timer, so the very next caller is refused again.
  EXPECT_EQ(c.breakers.get("m")->probe_started_at, c.now);
  EXPECT_FALSE(c.breakers.allow("m"));
}

TEST(CircuitBreaker, ModelsAreIndependentAndAClockBefore1970NeverExpires) {
  Clocked c;
  // Only "a" is opened, which must leave "b" passable.
  for (int i = 0; i < 3; ++i) c.breakers.record_failure("a");
  EXPECT_FALSE(c.breakers.passable("a"));
  EXPECT_TRUE(c.breakers.passable("b"));
  EXPECT_FALSE(c.breakers.get("b").has_value());  // passable creates nothing

  // This breaker is built directly with its default cooldown. With both times at 0 the elapsed
  // time is 0, which does not reach the cooldown, so it stays blocked.
  CircuitBreaker b;
  b.state = BreakerState::open;
  b.opened_at = 0;
  EXPECT_FALSE(b.passable(0));
}

}  // namespace
}  // namespace vek::inference
