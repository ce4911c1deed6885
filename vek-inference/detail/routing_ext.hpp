// Circuit breakers: one per model id, in memory only. A model that fails `threshold` times
// without a success in between is taken out of routing for `cooldown_secs`; after that one
// probe call may go through, and its outcome closes the breaker or opens it again.
//
// Asking whether a model may be routed to (`passable`) changes nothing: only a generation that
// really attempts the model claims the probe (`allow`), so a routing that is only looked at, a
// stream that is never started or a candidate that loses the draw never keeps a model out. A
// probe that reports no outcome within the cooldown is given up and may be claimed again.
//
// `CircuitBreakers` is safe from any thread: one mutual-exclusion lock guards the whole
// registry, taken by each operation for one lookup and one state change, never while waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vek-base/mutex.hpp"
#include "vek-base/string_hash.hpp"

namespace vek::inference {

enum class BreakerState : uint8_t { closed, open, half_open };

struct CircuitBreaker {
  uint64_t cooldown_secs = 300;
  uint64_t opened_at = 0;  // the last opening, whole seconds since the Unix epoch
  uint32_t failures = 0;   // since the last success
  uint32_t threshold = 3;
  uint32_t trips = 0;      // openings, never reset
  BreakerState state = BreakerState::closed;
  uint64_t probe_started_at = 0;  // when the probe of `half_open` was claimed

  // Whether the model may be tried at `now`; changes nothing.
  bool passable(uint64_t now) const;
  // The same, claiming the probe when this attempt is one: `open` past its cooldown, or a
  // `half_open` probe that stayed without an outcome for a whole cooldown.
  bool allow(uint64_t now);
  void record_failure(uint64_t now);
  void record_success();

  bool operator==(const CircuitBreaker&) const = default;
};

class CircuitBreakers {
 public:
  // Whole seconds since the Unix epoch (0 before it).
  using Clock = std::function<uint64_t()>;

  explicit CircuitBreakers(uint64_t cooldown_secs = 300, uint32_t threshold = 3, Clock now = {});

  // `CircuitBreaker::passable` of the model's breaker; a model without one passes.
  bool passable(std::string_view model_id) const;
  // `CircuitBreaker::allow` of the model's breaker, created when missing. Called by the
  // generation right before it attempts the model.
  bool allow(std::string_view model_id);
  void record_failure(std::string_view model_id);
  void record_success(std::string_view model_id);

  // A copy of the model's breaker, or none before its first use.
  std::optional<CircuitBreaker> get(std::string_view model_id) const;

 private:
  CircuitBreaker& breaker_for(std::string_view model_id) REQUIRES(mutex_);
  uint64_t now() const;

  uint64_t cooldown_secs_;
  uint32_t threshold_;
  Clock now_;
  mutable Mutex mutex_;
  StringMap<CircuitBreaker> breakers_ GUARDED_BY(mutex_);
};

}  // namespace vek::inference
