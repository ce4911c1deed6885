// UTC timestamps and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vek-base/error.hpp"

namespace vek {

// A UTC instant with nanosecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// Timestamps read off the steady clock. Work that needs both a timestamp and a duration, as an
// action does, would otherwise read both clocks, and each reading costs tens of nanoseconds in
// a virtual machine. An anchor reads the system clock once, when made, and stamps each steady
// reading with its distance from there. A step of the system clock after that is not seen, so an
// anchor serves one run of work (a proposal's execution), not a process.
class ClockAnchor {
 public:
  using Steady = std::chrono::steady_clock;
  struct Moment {
    Steady::time_point steady;
    Timestamp wall;
  };
  ClockAnchor() : steady_(Steady::now()), wall_(now()) {}
  Moment read() const {
    const Steady::time_point s = Steady::now();
    return {s, wall_ + std::chrono::duration_cast<std::chrono::nanoseconds>(s - steady_)};
  }

 private:
  Steady::time_point steady_;
  Timestamp wall_;
};

// RFC 3339 in UTC with the suffix "Z", the seconds always present, and a fraction of exactly 3,
// 6 or 9 digits only when the sub-second part is not zero (the shortest that is exact).
std::string format_rfc3339(Timestamp t);

// The longest text of format_rfc3339: "2262-04-11T23:47:16.854775807Z" (a Timestamp's years are
// 1677 to 2262, always four digits).
inline constexpr size_t kRfc3339MaxSize = 30;

// Writes the text of format_rfc3339 into `buf`, which holds kRfc3339MaxSize chars; its length.
size_t format_rfc3339_to(Timestamp t, char* buf);

// Reads an RFC 3339 date-time with a "Z" or signed hours-and-minutes offset and converts it to
// UTC. The error messages are the date parser's: "input is out of range", "no possible date and
// time matching input", "input is not enough for unique date and time", "input contains invalid
// characters", "premature end of input", "trailing input".
Result<Timestamp> parse_rfc3339(std::string_view text);

// A calendar date without a time of day.
using CalendarDate = std::chrono::year_month_day;

// "%Y-%m-%d" with the year at least four digits wide.
std::string format_ymd(CalendarDate d);

// Reads a date in the form "%Y-%m-%d": a year of up to four digits (more with an explicit sign),
// a month and a day of one or two digits each, blanks allowed before each number, nothing after
// the day. The error messages are those of parse_rfc3339.
Result<CalendarDate> parse_ymd(std::string_view text);

// Milliseconds since the Unix epoch, saturating instead of overflowing.
int64_t unix_millis(Timestamp t);

// Whole seconds since the Unix epoch, truncated; 0 for an instant before it.
uint64_t unix_seconds(Timestamp t);

}  // namespace vek
