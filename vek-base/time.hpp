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

// RFC 3339 in UTC with the suffix "Z", the seconds always present, and a fraction of exactly 3,
// 6 or 9 digits only when the sub-second part is not zero (the shortest that is exact).
std::string format_rfc3339(Timestamp t);

// Reads an RFC 3339 date-time with a "Z" or signed hours-and-minutes offset and converts it to
// UTC. The error messages are the date parser's: "input is out of range", "no possible date and
// time matching input", "input is not enough for unique date and time", "input contains invalid
// characters", "premature end of input", "trailing input".
Result<Timestamp> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch, saturating instead of overflowing.
int64_t unix_millis(Timestamp t);

}  // namespace vek
