// RFC 3339 formatting and parsing on std::chrono's civil calendar.
#include "vek-base/time.hpp"

#include <charconv>
#include <cstring>

#include "vek-base/digits.hpp"

namespace vek {

using namespace std::chrono;

// Converts between nanosecond instants, calendar dates and text. Formatting splits an instant into
// a whole second and a non-negative fraction, and reuses the text of the second last formatted on
// the same thread. Parsing moves a Cursor through small readers that report a ParseFail; each
// public parser stops at the first one and turns it into an Error with to_error.
Timestamp now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The cast truncates toward zero, so one nanosecond before the epoch gives 0, not -1. Dividing a
// 64-bit count of nanoseconds cannot overflow.
int64_t unix_millis(Timestamp t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

uint64_t unix_seconds(Timestamp t) {
  const int64_t s = duration_cast<seconds>(t.time_since_epoch()).count();
  // Without the clamp a negative count would wrap to a huge unsigned value.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

namespace {

// Collects the digits lowest first, pads with zeros and then writes them in reverse. The sign does
// not count toward `width`: -5 at width 4 gives "-0005".
void put_digits(std::string& out, int64_t v, int width) {
  // Room for the 20 digits of the largest uint64_t; `width` must not exceed the buffer either.
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

// The text of a whole second since the epoch, "2026-12-18T02:23:26", and that second.
struct SecondText {
  static constexpr size_t kSize = 19;
  int64_t second = INT64_MIN;  // none yet: no Timestamp lies in that second
  char text[kSize] = {};
};

// Writes the text of the whole `second` since the epoch at `buf`, which holds SecondText::kSize.
void format_second(int64_t second, char* buf) {
  int64_t day = second / 86400;
  int64_t secs = second % 86400;
  // Division truncates toward zero, so a second before the epoch needs a step to the day before.
  // For -1 the remainder becomes 86399 and the day -1, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};
  const auto clock = static_cast<unsigned>(secs);
  decimal::put_fixed<4>(buf, static_cast<uint32_t>(static_cast<int>(ymd.year())));
  buf[4] = '-';
  decimal::put2(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  decimal::put2(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  // A second of the day of 8606 gives 8606 / 3600 = 2 hours, 143 % 60 = 23 minutes and 26 seconds.
  decimal::put2(buf + 11, clock / 3600);
  buf[13] = ':';
  decimal::put2(buf + 14, clock / 60 % 60);
  buf[16] = ':';
  decimal::put2(buf + 17, clock % 60);
}

// The second formatted last on this thread. Timestamps written together, as a proposal's
// results are, mostly share their second, so most need only their fraction formatted.
thread_local SecondText last_second;

}  // namespace

// Writes no terminating NUL; the returned length is the only mark of the end. The longest result
// is 19 characters, a point, 9 digits and the Z, which is 30.
size_t format_rfc3339_to(Timestamp t, char* buf) {
  // In whole seconds: the start of the earliest day lies before the earliest nanosecond.
  int64_t whole = t.time_since_epoch().count() / 1'000'000'000;
  int64_t frac = t.time_since_epoch().count() % 1'000'000'000;
  // Keeps the fraction in 0 to 999,999,999. One nanosecond before the epoch becomes second -1 with
  // fraction 999,999,999, so the text reads 23:59:59.999999999 of the previous day.
  if (frac < 0) {
    frac += 1'000'000'000;
    --whole;
  }
  SecondText& last = last_second;
  // The text and its second must change together, or a later call would copy the text of another
  // second.
  if (last.second != whole) {
    format_second(whole, last.text);
    last.second = whole;
  }
  std::memcpy(buf, last.text, SecondText::kSize);
  size_t n = SecondText::kSize;
  if (frac != 0) {
    const auto f = static_cast<uint32_t>(frac);
    buf[n++] = '.';
    // Tries the shortest form first. 120,000,000 ns gives ".120", 1,000 ns gives ".000001", and
    // 1,500 ns needs all nine digits, ".000001500".
    if (f % 1'000'000 == 0) {
      decimal::put_fixed<3>(buf + n, f / 1'000'000);
      n += 3;
    } else if (f % 1000 == 0) {
      decimal::put_fixed<6>(buf + n, f / 1000);
      n += 6;
    } else {
      decimal::put_fixed<9>(buf + n, f);
      n += 9;
    }
  }
  buf[n++] = 'Z';
  return n;
}

std::string format_rfc3339(Timestamp t) {
  char buf[kRfc3339MaxSize];
  return std::string(buf, format_rfc3339_to(t, buf));
}

namespace {

// The position in the text shared by the readers below. peek() does not check the end, so at_end()
// must be tested first.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  char peek() const { return s[i]; }
};

enum class ParseFail { out_of_range, impossible, not_enough, invalid, too_short, too_long };

// A text that is not a date is a bad argument, whoever reads it.
std::unexpected<Error> to_error(ParseFail f) {
  switch (f) {
    case ParseFail::out_of_range: return fail_kind(ErrorKind::value, "input is out of range");
    case ParseFail::impossible: return fail_kind(ErrorKind::value, "no possible date and time matching input");
    case ParseFail::not_enough: return fail_kind(ErrorKind::value, "input is not enough for unique date and time");
    case ParseFail::invalid: return fail_kind(ErrorKind::value, "input contains invalid characters");
    case ParseFail::too_short: return fail_kind(ErrorKind::value, "premature end of input");
    case ParseFail::too_long: return fail_kind(ErrorKind::value, "trailing input");
  }
  // Reached only if `f` holds a value outside the enumerators.
  return fail_kind(ErrorKind::value, "input contains invalid characters");
}

// Reads exactly `n` digits.
std::expected<int, ParseFail> digits(Cursor& c, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    // The end is tested before the character, so "20" read as four digits is too short while "20x"
    // is invalid.
    if (c.at_end()) return std::unexpected(ParseFail::too_short);
    char ch = c.peek();
    if (ch < '0' || ch > '9') return std::unexpected(ParseFail::invalid);
    v = v * 10 + (ch - '0');
    ++c.i;
  }
  return v;
}

// Steps past `want`, or leaves the cursor where it is on failure.
std::expected<void, ParseFail> literal(Cursor& c, char want) {
  if (c.at_end()) return std::unexpected(ParseFail::too_short);
  if (c.peek() != want) return std::unexpected(ParseFail::invalid);
  ++c.i;
  return {};
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
void skip_blanks(Cursor& c) {
  while (!c.at_end() && (c.peek() == ' ' || (c.peek() >= '\t' && c.peek() <= '\r'))) ++c.i;
}

// Reads one to `max` digits after any blanks, as a numeric field of a date format.
std::expected<int64_t, ParseFail> number(Cursor& c, size_t max) {
  skip_blanks(c);
  if (c.at_end()) return std::unexpected(ParseFail::too_short);
  int64_t v = 0;
  size_t n = 0;
  // Stops at `max` digits without complaint and leaves the rest for the caller: "20261-" with a
  // maximum of 4 reads 2026, and the following literal then fails on the 1.
  while (n < max && !c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
    // Refuses before the multiplication could overflow. The bound matters only for a signed year,
    // whose digit count is not limited.
    if (v > INT64_MAX / 10 - 9) return std::unexpected(ParseFail::out_of_range);
    v = v * 10 + (c.peek() - '0');
    ++c.i;
    ++n;
  }
  if (n == 0) return std::unexpected(ParseFail::invalid);
  return v;
}

// An explicit sign lifts the limit of four digits.
std::expected<int64_t, ParseFail> signed_year(Cursor& c) {
  skip_blanks(c);
  if (!c.at_end() && (c.peek() == '-' || c.peek() == '+')) {
    bool negative = c.peek() == '-';
    ++c.i;
    if (c.at_end()) return std::unexpected(ParseFail::too_short);
    // number() would skip blanks here, so this check is what refuses "+ 2026".
    if (c.peek() < '0' || c.peek() > '9') return std::unexpected(ParseFail::invalid);
    auto v = number(c, SIZE_MAX);
    if (!v) return v;
    return negative ? -*v : *v;
  }
  return number(c, 4);
}

}  // namespace

std::string format_ymd(CalendarDate d) {
  std::string out;
  int y = static_cast<int>(d.year());
  // signed_year reads more than four digits only after a sign, so the plus lets parse_ymd read the
  // text back: 12345 gives "+12345-01-02".
  if (y > 9999) out.push_back('+');
  put_digits(out, y, 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(d.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(d.day()), 2);
  return out;
}

Result<CalendarDate> parse_ymd(std::string_view text) {
  Cursor c{text};
  // The lambda gives the steps a common early exit with a ParseFail, so the conversion to an Error
  // happens once, after it.
  auto run = [&]() -> std::expected<CalendarDate, ParseFail> {
    auto y = signed_year(c);
    if (!y) return std::unexpected(y.error());
    if (auto r = literal(c, '-'); !r) return std::unexpected(r.error());
    auto mo = number(c, 2);
    if (!mo) return std::unexpected(mo.error());
    if (auto r = literal(c, '-'); !r) return std::unexpected(r.error());
    auto d = number(c, 2);
    if (!d) return std::unexpected(d.error());
    if (!c.at_end()) return std::unexpected(ParseFail::too_long);
    // Must come before the narrowing casts below, because a signed year can be far larger than
    // std::chrono::year holds.
    if (*y < static_cast<int>(year::min()) || *y > static_cast<int>(year::max()) || *mo < 1 || *mo > 12 || *d < 1 ||
        *d > 31)
      return std::unexpected(ParseFail::out_of_range);
    CalendarDate ymd{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Catches days the month lacks: 2025-02-29 passes the limits above and fails here.
    if (!ymd.ok()) return std::unexpected(ParseFail::out_of_range);
    return ymd;
  };
  auto r = run();
  if (!r) return to_error(r.error());
  return *r;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto run = [&]() -> std::expected<Timestamp, ParseFail> {
    // Uses digits() instead of number(), so blanks, signs and shorter fields are refused
    // throughout.
    auto y = digits(c, 4);
    if (!y) return std::unexpected(y.error());
    if (auto r = literal(c, '-'); !r) return std::unexpected(r.error());
    auto mo = digits(c, 2);
    if (!mo) return std::unexpected(mo.error());
    if (auto r = literal(c, '-'); !r) return std::unexpected(r.error());
    auto d = digits(c, 2);
    if (!d) return std::unexpected(d.error());
    if (c.at_end()) return std::unexpected(ParseFail::too_short);
    char sep = c.peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(ParseFail::invalid);
    ++c.i;
    auto h = digits(c, 2);
    if (!h) return std::unexpected(h.error());
    if (auto r = literal(c, ':'); !r) return std::unexpected(r.error());
    auto mi = digits(c, 2);
    if (!mi) return std::unexpected(mi.error());
    if (auto r = literal(c, ':'); !r) return std::unexpected(r.error());
    auto s = digits(c, 2);
    if (!s) return std::unexpected(s.error());
    int64_t nanos = 0;
    if (!c.at_end() && c.peek() == '.') {
      ++c.i;
      int count = 0;
      while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
        // Digits after the ninth are read but dropped, so the fraction is truncated, not rounded.
        if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
        ++count;
        ++c.i;
      }
      if (count == 0) return std::unexpected(c.at_end() ? ParseFail::too_short : ParseFail::invalid);
      // Scales a short fraction up to nanoseconds: ".5" is 5 with one digit, and eight more
      // factors of ten make 500,000,000.
      for (int k = count; k < 9; ++k) nanos *= 10;
    }
    if (c.at_end()) return std::unexpected(ParseFail::too_short);
    int offset_minutes = 0;
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
      ++c.i;
    } else if (z == '+' || z == '-') {
      ++c.i;
      auto oh = digits(c, 2);
      if (!oh) return std::unexpected(oh.error());
      if (auto r = literal(c, ':'); !r) return std::unexpected(r.error());
      auto om = digits(c, 2);
      if (!om) return std::unexpected(om.error());
      if (*oh > 23 || *om > 59) return std::unexpected(ParseFail::out_of_range);
      // Signed minutes east of UTC: "+05:30" gives 330. The offset is subtracted below, so
      // 10:00+05:30 becomes 04:30 UTC.
      offset_minutes = (*oh * 60 + *om) * (z == '-' ? -1 : 1);
    } else {
      return std::unexpected(ParseFail::invalid);
    }
    if (!c.at_end()) return std::unexpected(ParseFail::too_long);
    // Second 60 is let through in any minute and folded below.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
      return std::unexpected(ParseFail::out_of_range);
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::unexpected(ParseFail::out_of_range);
    int sec = *s;
    if (sec == 60) {  // a leap second folds into the last second of the minute
      sec = 59;
      // The extra second goes into the fraction, so 23:59:60.5 becomes 23:59:59 plus 1.5 seconds,
      // which is 00:00:00.5 of the next day.
      nanos += 1'000'000'000;
    }
    auto tp = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{sec} - minutes{offset_minutes};
    // Nanoseconds in 64 bits end in 1677 and 2262: an instant outside is refused, not wrapped.
    const __int128 ns = static_cast<__int128>(tp.time_since_epoch().count()) * 1'000'000'000 + nanos;
    if (ns < INT64_MIN || ns > INT64_MAX) return std::unexpected(ParseFail::out_of_range);
    return Timestamp{nanoseconds{static_cast<int64_t>(ns)}};
  };
  auto r = run();
  if (!r) return to_error(r.error());
  return *r;
}

}  // namespace vek
