// Saturating time arithmetic for waits computed from outside numbers (timeouts, retry waits):
// every result is clamped to what the clock can hold instead of overflowing. Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vek::async {

using Clock = std::chrono::steady_clock;

// `ms` milliseconds as a clock duration, clamped to the longest duration the clock holds.
constexpr Clock::duration saturating_ms(uint64_t ms) {
  using Ms = std::chrono::milliseconds;
  constexpr auto max_ms = std::chrono::duration_cast<Ms>(Clock::duration::max()).count();
  if (ms >= static_cast<uint64_t>(max_ms)) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(Ms(static_cast<Ms::rep>(ms)));
}

// `t + d`, clamped to the clock's range.
constexpr Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  const auto since = t.time_since_epoch();
  if (d.count() > 0 && since > Clock::duration::max() - d) return Clock::time_point::max();
  if (d.count() < 0 && since < Clock::duration::min() - d) return Clock::time_point::min();
  return t + d;
}

// `base * 2^doublings` (base not negative), clamped to the longest duration.
constexpr Clock::duration saturating_doubling(Clock::duration base, uint64_t doublings) {
  if (base.count() <= 0) return Clock::duration::zero();
  auto d = base;
  for (uint64_t i = 0; i < doublings; ++i) {
    if (d > Clock::duration::max() / 2) return Clock::duration::max();
    d *= 2;
  }
  return d;
}

// The moment `ms` milliseconds after `from`, or nothing when that lies beyond what the clock
// can represent (callers treat that as no limit).
constexpr std::optional<Clock::time_point> deadline_after_ms(uint64_t ms, Clock::time_point from) {
  using Ms = std::chrono::milliseconds;
  constexpr auto max_ms = std::chrono::duration_cast<Ms>(Clock::duration::max()).count();
  if (ms >= static_cast<uint64_t>(max_ms)) return std::nullopt;
  const auto d = std::chrono::duration_cast<Clock::duration>(Ms(static_cast<Ms::rep>(ms)));
  if (from.time_since_epoch() > Clock::duration::max() - d) return std::nullopt;
  return from + d;
}
inline std::optional<Clock::time_point> deadline_after_ms(uint64_t ms) {
  return deadline_after_ms(ms, Clock::now());
}

}  // namespace vek::async
