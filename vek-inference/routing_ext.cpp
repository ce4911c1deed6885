// Breaker transitions and the breaker registry.
#include "vek-inference/detail/routing_ext.hpp"

#include <limits>

#include "vek-base/log.hpp"
#include "vek-base/mutex.hpp"
#include "vek-base/time.hpp"
#include "vek-inference/detail/log_targets.hpp"

namespace vek::inference {

namespace {

// Keeps one circuit breaker per model id and moves it between closed, open and half-open as calls
// fail or succeed. A caller asks allow before a call and reports the outcome afterwards, while
// passable answers the same question without changing state. The breakers live in one map guarded
// by a mutex, and the clock can be injected. Elapsed time is clamped at 0, so a clock that steps
// back prolongs a wait instead of underflowing into an expired cooldown.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// Saturates, because a wrap to 0 would make a long failure run look like none.
void count_failure(uint32_t& failures) {
  if (failures < std::numeric_limits<uint32_t>::max()) ++failures;
}

}  // namespace

bool CircuitBreaker::passable(uint64_t now) const {
  switch (state) {
    case BreakerState::closed: return true;
    case BreakerState::open: return elapsed(now, opened_at) >= cooldown_secs;
    // Measured from the probe's start, so a probe that never reports blocks for one cooldown only:
    // started at 1000 with a cooldown of 300, it blocks through 1299 and a new one may start at
    // 1300.
    case BreakerState::half_open: return elapsed(now, probe_started_at) >= cooldown_secs;
  }
  return false;
}

bool CircuitBreaker::allow(uint64_t now) {
  if (!passable(now)) return false;
  if (state == BreakerState::open)
    log::write(log::Level::debug, kRoutingExtLog, {}, "circuit breaker: Open → HalfOpen (cooldown expired)");
  // Covers an open breaker and an abandoned probe alike. Resetting the start time claims the
  // probe, so later callers are refused until it reports or times out.
  if (state != BreakerState::closed) {
    state = BreakerState::half_open;
    probe_started_at = now;
  }
  return true;
}

void CircuitBreaker::record_failure(uint64_t now) {
  // Counting comes before the state check, so with a threshold of 3 the third failure itself opens
  // the breaker. Failures while open are counted too.
  count_failure(failures);
  switch (state) {
    case BreakerState::closed:
      if (failures < threshold) return;
      state = BreakerState::open;
      opened_at = now;
      ++trips;
      log::write(log::Level::warn, kRoutingExtLog,
                 {{"failures", std::to_string(failures)}, {"trips", std::to_string(trips)}},
                 "circuit breaker: Closed → Open");
      return;
    case BreakerState::open: return;
    // One failed probe is enough regardless of the threshold, and the cooldown starts over from
    // now.
    case BreakerState::half_open:
      state = BreakerState::open;
      opened_at = now;
      ++trips;
      log::write(log::Level::warn, kRoutingExtLog, {}, "circuit breaker: HalfOpen → Open (probe failed)");
      return;
  }
}

void CircuitBreaker::record_success() {
  switch (state) {
    case BreakerState::closed: failures = 0; return;
    case BreakerState::open: return;  // a call that began before the opening proves nothing
    case BreakerState::half_open:
      state = BreakerState::closed;
      // Without this reset the count would still be at the threshold, and the next single failure
      // would reopen the breaker.
      failures = 0;
      log::write(log::Level::info, kRoutingExtLog, {}, "circuit breaker: HalfOpen → Closed (probe succeeded)");
      return;
  }
}

CircuitBreakers::CircuitBreakers(uint64_t cooldown_secs, uint32_t threshold, Clock now)
    : cooldown_secs_(cooldown_secs), threshold_(threshold), now_(std::move(now)) {}

uint64_t CircuitBreakers::now() const { return now_ ? now_() : unix_seconds(vek::now()); }

// Callers hold the mutex, since this may insert into the map and returns a reference into it. A
// new breaker takes the registry's cooldown and threshold.
CircuitBreaker& CircuitBreakers::breaker_for(std::string_view model_id) {
  auto it = breakers_.find(model_id);
  if (it == breakers_.end()) {
    CircuitBreaker b;
    b.cooldown_secs = cooldown_secs_;
    b.threshold = threshold_;
    it = breakers_.emplace(std::string(model_id), b).first;
  }
  return it->second;
}

// An unknown model passes without a breaker being created for it. The clock is read only when the
// breaker is not closed.
bool CircuitBreakers::passable(std::string_view model_id) const {
  MutexLock lock(mutex_);
  if (breakers_.empty()) return true;
  auto it = breakers_.find(model_id);
  if (it == breakers_.end() || it->second.state == BreakerState::closed) return true;
  return it->second.passable(now());
}

bool CircuitBreakers::allow(std::string_view model_id) {
  const uint64_t t = now();
  MutexLock lock(mutex_);
  // Checking and claiming happen under one lock, so two concurrent callers cannot both win the
  // same probe.
  return breaker_for(model_id).allow(t);
}

void CircuitBreakers::record_failure(std::string_view model_id) {
  const uint64_t t = now();
  MutexLock lock(mutex_);
  breaker_for(model_id).record_failure(t);
}

void CircuitBreakers::record_success(std::string_view model_id) {
  MutexLock lock(mutex_);
  breaker_for(model_id).record_success();
}

// Returns a copy, so a caller can inspect it without the lock and cannot alter the stored breaker.
std::optional<CircuitBreaker> CircuitBreakers::get(std::string_view model_id) const {
  MutexLock lock(mutex_);
  auto it = breakers_.find(model_id);
  if (it == breakers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vek::inference
