// Identifiers, timestamps, UTF-8 helpers, file writes and the logging facade.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "vek-base/digits.hpp"
#include "vek-base/file.hpp"
#include "vek-base/hash.hpp"
#include "vek-base/http/http_client.hpp"
#include "vek-base/id.hpp"
#include "vek-base/log.hpp"
#include "vek-base/time.hpp"
#include "vek-base/utf8.hpp"

namespace vek {
namespace {

TEST(Errors, ContextKeepsTheKind) {
  for (ErrorKind k : {ErrorKind::runtime, ErrorKind::value, ErrorKind::io, ErrorKind::type}) {
    const Error cause("no such file", k);
    // wrapped puts its text in front of the message, so the caller supplies the ": " separator
    // itself; reworded replaces the whole message. The kind must survive both.
    EXPECT_EQ(cause.wrapped("read config.json: "), Error("read config.json: no such file", k));
    EXPECT_EQ(cause.reworded("load shard a: " + cause.message), Error("load shard a: no such file", k));
  }
}

// The kinds the layers above pass on: a text that is not a date is a bad argument; a request
// that could not be made is too, any other failed exchange is io.
TEST(Errors, KindsOfDatesAndExchanges) {
  EXPECT_EQ(parse_rfc3339("hello").error(), Error("input contains invalid characters", ErrorKind::value));
  EXPECT_EQ(parse_ymd("2024-13-01").error(), Error("input is out of range", ErrorKind::value));
  using K = http::HttpError::Kind;
  EXPECT_EQ((http::HttpError{K::invalid, "bad url"}.to_error()), Error("bad url", ErrorKind::value));
  // These five kinds say that an exchange failed, not that the request was malformed, so they all
  // become io and the message passes through unchanged.
  for (K k : {K::transport, K::deadline, K::idle, K::cancelled, K::too_large})
    EXPECT_EQ((http::HttpError{k, "reset"}.to_error()), Error("reset", ErrorKind::io));
}

TEST(Ids, ShapesOfTheThreeForms) {
  std::string u = uuid_v4();
  // 36 is 32 hex digits plus four hyphens in groups of 8-4-4-4-12. Index 14 is therefore the first
  // digit of the third group, the version, and index 19 the first of the fourth, whose top two
  // bits are 10, leaving only 8, 9, a or b.
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  std::string s = short_id();
  EXPECT_EQ(s.size(), 12u);
  EXPECT_EQ(s.find('-'), std::string::npos);
  std::string t = task_id();
  EXPECT_EQ(t.size(), 10u);
  // Ten characters with the hyphen at index 8 leave eight before it and one after it.
  EXPECT_EQ(t[8], '-');
  EXPECT_NE(short_id(), short_id());
}

// Fixed-width digits as printf writes them: every six-digit value, and nine-digit values around
// each power of ten and at a stride across the range (the products that write them are exact or
// wrong over whole runs of values).
TEST(Digits, FixedWidthAsPrintfWritesThem) {
  // Room for nine digits and no terminator, which is why the strings below are built with an
  // explicit length.
  char got[9];
  for (uint32_t v = 0; v < 1'000'000; ++v) {
    decimal::put_fixed<6>(got, v);
    ASSERT_EQ(std::string(got, 6), fmt::format("{:06}", v));
  }
  std::vector<uint32_t> nines;
  // Walks d * p for every leading digit and power of ten, taking 50 values below and 50 from it
  // upward. The subtraction is clamped because the values are unsigned: for 7 it gives 0 to 56
  // instead of wrapping. The last p, 100'000'000, times ten still fits 32 bits, so the loop ends,
  // and the largest value, 900'000'049, still has nine digits.
  for (uint32_t p = 1; p <= 100'000'000; p *= 10)
    for (uint32_t d = 1; d <= 9; ++d)
      for (uint32_t v = d * p - std::min(d * p, 50u); v < d * p + 50; ++v) nines.push_back(v);
  for (uint32_t v = 999'999'000; v < 1'000'000'000; ++v) nines.push_back(v);
  // About a hundred thousand samples over the whole range. The stride shares no factor with ten,
  // so the low digits keep changing from one sample to the next.
  for (uint32_t v = 0; v < 1'000'000'000; v += 9'973) nines.push_back(v);
  for (uint32_t v : nines) {
    decimal::put_fixed<9>(got, v);
    ASSERT_EQ(std::string(got, 9), fmt::format("{:09}", v));
  }
}

TEST(Rfc3339, FormatsFractionOnlyWhenPresent) {
  // Offsets are folded into UTC, which can move the date: 23:30 at -01:00 on 31 December becomes
  // 00:30 on 1 January. A fraction is written in three, six or nine digits, the shortest that
  // loses nothing, so .25 becomes .250 and .000 disappears.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-02T05:04:05+02:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.25Z", "2024-01-02T03:04:05.250Z"},
      {"2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05.000001Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {"1999-12-31T23:30:00-01:00", "2000-01-01T00:30:00Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    // Stops before *t is read from a failed parse; the error text is only evaluated on that
    // failure path.
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    EXPECT_EQ(format_rfc3339(*t), c.out) << c.in;
  }
}

// Formatting straight from nanosecond counts: days, years and centuries turning over, and
// instants before 1970, whose fraction counts up from the earlier second.
TEST(Rfc3339, FormatsAtCalendarBoundaries) {
  // The two parts are added, so nanos may be negative: {0, -1} is one nanosecond before 1970 and
  // must print as 23:59:59.999999999 of the day before, not as a negative fraction.
  struct Case {
    int64_t seconds;
    int64_t nanos;
    const char* out;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, -1, "1969-12-31T23:59:59.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {-86400, -1'000'000, "1969-12-30T23:59:59.999Z"},
      {-310478400, 1000, "1960-02-29T12:00:00.000001Z"},
      {-2203891200, 0, "1900-03-01T00:00:00Z"},
      {951868799, 999'999'999, "2000-02-29T23:59:59.999999999Z"},
      {951868800, 0, "2000-03-01T00:00:00Z"},
      {946684799, 10'000'000, "1999-12-31T23:59:59.010Z"},
      {1735689599, 120'000, "2024-12-31T23:59:59.000120Z"},
      {1735689600, 7, "2025-01-01T00:00:00.000000007Z"},
  };
  for (const auto& c : cases) {
    // The product stays inside 64 bits for these cases: the largest magnitude, about 2.2e9
    // seconds, gives 2.2e18 of the roughly 9.2e18 available.
    const Timestamp t{std::chrono::nanoseconds(c.seconds * 1'000'000'000 + c.nanos)};
    EXPECT_EQ(format_rfc3339(t), c.out) << c.seconds << " s " << c.nanos << " ns";
  }
  // The extremes of the nanosecond range are the longest texts.
  for (const Timestamp t : {Timestamp::min(), Timestamp::max()}) {
    // Exactly the maximum size, with no terminator: 19 characters of date and time, ten of
    // fraction and the Z make 30.
    char buf[kRfc3339MaxSize];
    EXPECT_EQ(format_rfc3339_to(t, buf), kRfc3339MaxSize);
  }
}

TEST(Rfc3339, ParserMessages) {
  // The message tells wrong shape from wrong value: a missing offset is a premature end, an X in
  // place of the T is an invalid character, and 29 February 2023 is well formed but out of range.
  // The last two rows lie one nanosecond outside the limits that the formatting cases above
  // accept.
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"2024-01-02", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-02T03:04:05Zjunk", "trailing input"},
      {"hello", "input contains invalid characters"},
      // Beyond the nanosecond range of a timestamp (1677-09-21 to 2262-04-11).
      {"4048-05-01T12:00:00.5+02:00", "input is out of range"},
      {"2262-04-11T23:47:16.854775808Z", "input is out of range"},
      {"1677-09-21T00:12:43.145224191Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message, c.message) << c.in;
  }
}

TEST(CalendarDates, ReadAndWriteYearMonthDay) {
  using namespace std::chrono;
  // Reading is looser than writing: one-digit months and days and spaces before a number are
  // accepted, and the output is padded again. A year of 99 stays year 99, with no century added. A
  // year beyond four digits needs its plus sign, which is also written back.
  struct Good {
    const char* in;
    const char* out;
  } good[] = {
      {"2024-02-29", "2024-02-29"},
      {"2024-1-2", "2024-01-02"},
      {"0099-12-31", "0099-12-31"},
      {"99-12-31", "0099-12-31"},
      {" 2024- 01-02", "2024-01-02"},
      {"+12024-01-02", "+12024-01-02"},
  };
  for (const auto& c : good) {
    auto d = parse_ymd(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message;
    EXPECT_EQ(format_ymd(*d), c.out) << c.in;
  }
  // Without the sign, the five-digit year 20240 is refused. A full timestamp fails as trailing
  // input, since only the date part is consumed, and 31 April has the right shape but names no
  // day.
  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {"", "premature end of input"},
      {"2024-01", "premature end of input"},
      {"2024-01-02T00:00:00Z", "trailing input"},
      {"20240-01-02", "input contains invalid characters"},
      {"2024/01/02", "input contains invalid characters"},
      {"today", "input contains invalid characters"},
      {"2024-13-01", "input is out of range"},
      {"2023-02-29", "input is out of range"},
      {"2024-04-31", "input is out of range"},
  };
  for (const auto& c : bad) {
    auto d = parse_ymd(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message, c.message) << c.in;
  }
}

TEST(Hashing, SipHashMatchesAnIndependentOneAtEveryLength) {
  // CPython's hash of b"abcdefghijklmno"[:n] with PYTHONHASHSEED=0: SipHash-1-3 under the zero
  // key. Lengths 1 to 15 reach every tail length with and without a whole block before it.
  const char* expected[] = {"407448d2b89b1813", "555508cbc6add439", "c03bc3a0042630f2", "e3d1d5fdd52aae89",
                            "251f3c725bd784a2", "62207e654289df28", "6db12aae9070f506", "3f7b849c0b8e35ea",
                            "f89b34a3d11eb6e5", "f47c264806c40ff1", "14215fc65e2c3bd4", "83275255f37565c1",
                            "954aa964997ae4e6", "fdbd7fa99ace11da", "1fd27a29b0e9dc7a"};
  const std::string_view text = "abcdefghijklmno";
  // Entry n - 1 belongs to length n. Padding to 16 hex digits keeps leading zeros, so the texts
  // compare as whole 64-bit values.
  for (size_t n = 1; n <= 15; ++n)
    EXPECT_EQ(fmt::format("{:016x}", siphash13(text.substr(0, n))), expected[n - 1]) << n;
}

TEST(Hashing, PiecewiseSipHashEqualsTheOneShot) {
  std::string data;
  // The values wrap at 256, as with i = 7, where 270 becomes 14. Since 37 is odd, the hundred
  // bytes all differ, so a swapped or repeated byte changes the input.
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // SipHash consumes eight-byte blocks, so these lengths sit on and around block edges, and zero
  // checks finish with no update at all.
  for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63}, size_t{100}}) {
    std::string_view whole(data.data(), len);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}}) {
      SipHash13 h(key);
      // substr cuts the last piece short: nine bytes in pieces of eight arrive as 8 and 1. Pieces
      // of 3 and 13 leave part of a block to be carried between calls.
      for (size_t at = 0; at < len; at += piece) h.update(whole.substr(at, piece));
      EXPECT_EQ(h.finish(), siphash13(whole, key)) << len << " in pieces of " << piece;
    }
  }
}

TEST(Utf8, BoundariesAndCounts) {
  // Characters of one, two, three and four bytes, starting at offsets 0, 1, 3 and 6.
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_TRUE(utf8::is_valid(s));
  EXPECT_EQ(utf8::char_count(s), 4u);
  // Offset 2 is inside the two-byte character and moves back to its start; offset 3 already is a
  // boundary and stays.
  EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);
  EXPECT_EQ(utf8::floor_boundary(s, 3), 3u);
  EXPECT_EQ(utf8::take_chars(s, 2), "a\xC3\xA9");
  EXPECT_FALSE(utf8::is_valid("\xC3"));
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // surrogate
  // The invalid byte is replaced by U+FFFD, three bytes in UTF-8, so the result can be longer than
  // the input.
  EXPECT_EQ(utf8::lossy("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Files, AtomicWriteReplacesAndAppendKeepsLinesWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("vek-base-test-" + short_id());
  auto path = dir / "sub" / "f.json";
  // Neither the test folder nor "sub" exists yet, so this write also has to create the parents.
  ASSERT_TRUE(file::write_atomic(path, "one"));
  ASSERT_TRUE(file::write_atomic(path, "two"));
  EXPECT_EQ(*file::read_all(path), "two");
  // One entry after two writes means that no temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);

  auto log = dir / "events.jsonl";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string line(1000, static_cast<char>('a' + t));
      // A failed ASSERT inside the lambda returns from this thread's function only; the test goes
      // on, and the line count at the end then falls short.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(file::append_line(log, line));
    });
  for (auto& th : threads) th.join();
  std::string all = *file::read_all(log);
  size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_EQ(nl - pos, 1000u);
    // Each thread writes one letter of its own, so the first different character must be the
    // newline. Text from two threads mixed in one line would stop the search earlier.
    EXPECT_EQ(all.find_first_not_of(all[pos], pos), nl);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
  std::filesystem::remove_all(dir);
}

TEST(Files, PlainWriteTruncatesAndReadsReportFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("vek-base-test-" + short_id());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(file::write_all(dir / "f.bin", "longer content"));
  // Shorter than the first write on purpose: without truncation the file would read "shortr
  // content".
  ASSERT_TRUE(file::write_all(dir / "f.bin", "short"));
  EXPECT_EQ(*file::read_all(dir / "f.bin"), "short");
  // Unlike the atomic write, this one does not create missing parents, and the check below
  // confirms that the failure leaves no folder behind.
  auto missing = file::write_all(dir / "no-such-folder" / "f.bin", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  // A folder opened as a file fails on its first read: an error, not empty content.
  auto folder = file::read_all(dir);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("Is a directory"), std::string::npos) << folder.error().message;
  std::filesystem::remove_all(dir);
}

TEST(Files, PathComponentChecks) {
  EXPECT_TRUE(file::is_plain_component("model-1.safetensors"));
  for (auto bad : {"", ".", "..", "a/b", "/etc"}) EXPECT_FALSE(file::is_plain_component(bad)) << bad;
  EXPECT_TRUE(file::is_contained_relative("a/b/c.bin"));
  // "a/../../x" starts inside but steps up twice after one step down, so checking only the first
  // component would not catch it.
  for (auto bad : {"/abs", "../x", "a/../../x", ""}) EXPECT_FALSE(file::is_contained_relative(bad)) << bad;
}

TEST(Logging, CaptureSinkSeesSpansAndFields) {
  // Has to come before the sink is constructed: until then even the error level counts as
  // disabled.
  EXPECT_FALSE(log::enabled(log::Level::error));
  log::CaptureSink sink;
  {
    // The spans live in this inner block so that both have ended before the next record. Nested
    // names are joined by a dot, outermost first.
    log::Span outer("proposal");
    log::Span inner("execute");
    log::write(log::Level::info, "vek_engine", {{"actions", "3"}}, "ran {}", 3);
  }
  log::info("vek_engine", "after");
  auto records = sink.records();
  // Guards the indexing below, and shows that constructing the sink was enough to receive both
  // records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].span, "proposal.execute");
  EXPECT_EQ(records[0].message, "ran 3");
  EXPECT_EQ(records[0].fields[0].key, "actions");
  EXPECT_EQ(records[1].span, "");
}

}  // namespace
}  // namespace vek
