// The writer's shortcuts against its general methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "records/json/testing/write.hpp"

namespace vek::json {

enum class Mark { plain, quoted };
template <>
struct Enum<Mark> {
  static constexpr std::array<std::string_view, 2> names{"plain", "q\"uoted"};
};

// Keys whose written forms are up to and over the size held inline, and one to escape; a name
// enumeration, written as a whole member.
struct KeySizes {
  std::optional<uint64_t> a;
  Mark at = Mark::plain;
  uint64_t b = 0;
  uint64_t c = 0;
  uint64_t d = 0;
};
template <>
struct Record<KeySizes> {
  static constexpr std::string_view name = "KeySizes";
  static auto fields() {
    return std::tuple{field("a", &KeySizes::a).skip_if_empty(),
                      field("at", &KeySizes::at),
                      field("bbbbbbbbbbbbbbbbbbbbbbbbbbbb", &KeySizes::b),    // `,"…":` is 32 bytes
                      field("ccccccccccccccccccccccccccccc", &KeySizes::c),   // 33
                      field("d\"\n", &KeySizes::d)};
  }
};

// Decimals of up to nine places (durations in milliseconds) take a shortcut to their digits: it
// must agree with the general method on them and on their neighbours, which miss it.
TEST(JsonWrite, ShortDecimalsWrittenAsTheGeneralMethodWritesThem) {
  auto same = [](double v) {
    ASSERT_EQ(format_f64(v), testing::format_f64_general(v, NumberStyle::agent)) << fmt::format("{:a}", v);
  };
  auto with_neighbours = [&](double v) {
    same(v);
    same(std::nextafter(v, 0.0));
    same(std::nextafter(v, 2e6));
  };
  const double table[] = {0.007515, 1e-9, 1.5e-9, 9.99e-10, 1e-10, 0.1, 0.3, 0.1 + 0.2, 1.0 / 3, 2.0 / 3,
                          123456.789, 999999.999999999, 999999.9999999999, 99999.99999999999, 1e6, 1e5,
                          0.123456789012345, 4503599627370496e-9, 0.5, 0.25, 1.0, 7.0, 5e-324,
                          2.2250738585072014e-308, 1e-300, 1e-5, 1e-6, 123.456789123, -0.007515, -1e-9};
  for (double v : table) with_neighbours(v);
  for (uint64_t n = 1; n <= 100'000; ++n) {
    with_neighbours(static_cast<double>(n) / 1e6);
    with_neighbours(static_cast<double>(n) / 1e9);
  }
  uint64_t m = 1;
  for (int i = 0; i < 100'000; ++i) {
    m = m * 6364136223846793005 + 1442695040888963407;
    with_neighbours(static_cast<double>(m >> 14) / 1e9);  // up to 15 digits
    with_neighbours(static_cast<double>(m >> (14 + i % 40)) / 1e9);
  }
}

// A string or key that needs no escape goes to the writer's buffer whole (a key with its comma
// and colon): strings up to a few words long, clean and with a byte to escape at each position,
// as the general escaping writes them, also where they reach the end of the room the buffer has
// (its capacity as it grows).
TEST(JsonWrite, StringsWrittenWholeAsTheyAreEscaped) {
  const char specials[] = {'a', '"', '\\', '\0', '\x1f', ' ', '\x7f', '\x80'};
  std::vector<size_t> befores(29);  // every start across the first growths, and one long after
  std::iota(befores.begin(), befores.end(), 0);
  befores.push_back(500);
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at < std::max<size_t>(len, 1); ++at) {
      for (char c : specials) {
        std::string s(len, 'b');
        if (len) s[at] = c;
        std::string expected;
        append_escaped(expected, s);
        for (size_t before : befores) {
          std::string out;
          {
            Writer w(out);
            w.begin_array();
            w.string(std::string(before, 'x'));
            w.string(s);
            w.end_array();
          }
          EXPECT_EQ(out, "[\"" + std::string(before, 'x') + "\"," + expected + "]") << len << " " << at;
          std::string keys;
          {
            Writer w(keys);
            w.begin_object();
            w.key(s);
            w.u64(1);
            w.key(std::string(before, 'x'));
            w.u64(2);
            w.key(s);
            w.null();
            w.end_object();
          }
          EXPECT_EQ(keys, "{" + expected + ":1,\"" + std::string(before, 'x') + "\":2," + expected + ":null}")
              << len << " " << at;
        }
      }
    }
  }
}

// Record keys (and enumerations' members) are written from their forms made once, the short
// ones copied whole: as the general writer writes the same members, compact and pretty, with
// and without a member before them, also where they reach the end of the room the buffer has.
TEST(JsonWrite, RecordKeysAsTheGeneralWriterWritesThem) {
  for (auto [a, at] : {std::pair{std::optional<uint64_t>(), Mark::plain}, std::pair{std::optional<uint64_t>(7), Mark::quoted}}) {
    const KeySizes r{a, at, 1, 2, 3};
    Value v = Value::object({{"at", enum_name(at)},
                             {"bbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1},
                             {"ccccccccccccccccccccccccccccc", 2},
                             {"d\"\n", 3}});
    if (a) v["a"] = Value(*a);
    EXPECT_EQ(to_text(r), to_text(v));
    EXPECT_EQ(to_pretty(r), to_pretty(v));
    for (size_t before = 0; before <= 40; ++before) {
      std::string out;
      {
        Writer w(out);
        w.begin_array();
        w.string(std::string(before, 'x'));
        write(w, r);
        w.end_array();
      }
      EXPECT_EQ(out, "[\"" + std::string(before, 'x') + "\"," + to_text(v) + "]") << before;
    }
  }
}

}  // namespace vek::json
