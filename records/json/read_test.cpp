// The reader's fast paths: text scanned a word at a time, keys looked up in a table, map entries
// read in place, short numbers summed unchecked. Each must give what the plain path gives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "records/json/json.hpp"

namespace vek::json {
namespace {

struct Sample {
  std::string name;
  std::string answer;
  uint32_t count = 0;
  std::optional<std::string> note;
};
struct Closed {
  uint64_t a = 0;
  std::string count;
};

}  // namespace

template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static auto fields() {
    return std::tuple{field("name", &Sample::name), field("answer", &Sample::answer),
                      field("count", &Sample::count).defaulted(), field("note", &Sample::note)};
  }
};
template <>
struct Record<Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr bool deny_unknown = true;
  static auto fields() { return std::tuple{field("a", &Closed::a), field("count", &Closed::count)}; }
};

namespace {

using IntMap = std::map<std::string, int>;

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}

// A byte that ends a plain run, at every place of texts up to three words long, read as a
// free-form value, a text member, a map key and a skipped member.
TEST(JsonReadFastPaths, SpecialBytesAtEveryPlaceOfAWord) {
  struct Special {
    std::string raw;      // as written inside the quotes
    std::string decoded;  // as read
  } specials[] = {{"\\n", "\n"},        {"\\\"", "\""},          {"\\\\", "\\"},
                  {"\\u00e9", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}};
  for (size_t len = 0; len <= 24; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      std::string before(at, 'a'), after(len - at, 'b');
      for (const auto& sp : specials) {
        std::string text = "\"" + before + sp.raw + after + "\"";
        std::string want = before + sp.decoded + after;
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->as_string(), want) << text;
        auto s = read_text<std::string>(text);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(*s, want) << text;
        auto m = read_text<IntMap>("{" + text + ":1}");
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(m->count(want), 1u) << text;
        EXPECT_EQ(error_of<Sample>(R"({"name":"n","answer":"a","zz":)" + text + "}"), "<ok>");
      }
      // Faults are placed at the offending byte, on every path alike.
      std::string ctrl = "\"" + before + "\x01" + after + "\"";
      std::string bad_utf8 = "\"" + before + "\xFF" + after + "\"";
      std::string col = std::to_string(at + 2);
      EXPECT_EQ(error_of<Value>(ctrl),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
      EXPECT_EQ(error_of<std::string>(bad_utf8), "invalid unicode code point at line 1 column " + col);
      EXPECT_EQ(error_of<IntMap>("{" + bad_utf8 + ":1}"),
                "invalid unicode code point at line 1 column " + std::to_string(at + 3));
      EXPECT_EQ(error_of<Value>("\"" + before + after), "EOF while parsing a string at line 1 column " +
                                                              std::to_string(len + 1));
    }
  }
}

// A plain text member is copied whole at every length, however near the end of the document.
TEST(JsonReadFastPaths, PlainTextsNearTheEnd) {
  for (size_t len = 0; len <= 40; ++len) {
    std::string name;
    for (size_t i = 0; i < len; ++i) name.push_back(static_cast<char>('a' + i % 26));
    for (const std::string& tail : {std::string("}"), std::string(",\"note\":\"0123456789abcdef0123\"}")}) {
      std::string text = R"({"answer":"a","name":")" + name + "\"" + tail;
      auto r = read_text<Sample>(text);
      ASSERT_TRUE(r) << text;
      EXPECT_EQ(r->name, name) << text;
      auto s = read_text<std::string>("\"" + name + "\"");
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, name);
    }
  }
}

// Keys that share a length, a first or a last byte, or a prefix with a field name are other
// keys; a field name written with escapes is the field.
TEST(JsonReadFastPaths, KeysNearAFieldName) {
  const char* near_misses[] = {"nane", "neme", "namE", "nam", "names", "", "c", "cxunt", "counT", "ansver", "notes"};
  for (const char* key : near_misses) {
    std::string text = R"({"name":"n",")" + std::string(key) + R"(":5,"answer":"a"})";
    auto r = read_text<Sample>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->count, 0u) << text;
    std::string closed = R"({"a":1,")" + std::string(key) + R"(":"x"})";
    EXPECT_EQ(error_of<Closed>(closed), "unknown field `" + std::string(key) + "`, expected `a` or `count` at line 1 column " +
                                            std::to_string(9 + std::string(key).size()))
        << closed;
  }
  auto escaped = read_text<Sample>(R"({"n\u0061me":"n","answer":"a","c\u006funt":3})");
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_EQ(escaped->name, "n");
  EXPECT_EQ(escaped->count, 3u);
  EXPECT_EQ(error_of<Sample>(R"({"name":"n","answer":"a","n\u0061me":"m"})"),
            "duplicate field `name` at line 1 column 36");
  // Fields left out take their defaults; a required one left out is named.
  auto filled = read_text<Sample>(R"({"answer":"a","name":"n"})");
  ASSERT_TRUE(filled);
  EXPECT_FALSE(filled->note.has_value());
  EXPECT_EQ(error_of<Sample>(R"({"note":"x","count":1})"), "missing field `name` at line 1 column 22");
}

// A map entry is read where it lies: a repeated key's later value replaces the earlier one
// whole, whatever order the keys come in.
TEST(JsonReadFastPaths, RepeatedAndUnorderedMapKeys) {
  auto values = read_text<std::map<std::string, Value, std::less<>>>(R"({"b":1,"a":[2],"c":"x","a":{"k":3},"b":"y"})");
  ASSERT_TRUE(values);
  EXPECT_EQ(to_text(*values), R"({"a":{"k":3},"b":"y","c":"x"})");
  auto lists = read_text<std::map<std::string, std::vector<int>>>(R"({"z":[1,2],"y":[],"z":[3]})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->at("z"), std::vector<int>{3});
  auto hashed = read_text<std::unordered_map<std::string, int>>(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->at("k"), 3);
  EXPECT_EQ(hashed->size(), 2u);
  EXPECT_EQ(error_of<IntMap>(R"({"k":1,"k":"x"})"),
            "invalid type: string \"x\", expected i32 at line 1 column 14");
}

// Integers around the 19 digits that always fit in 64 bits.
TEST(JsonReadFastPaths, IntegersAroundTheUncheckedDigits) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"9999999999999999999", "9999999999999999999"},
      {"10000000000000000000", "10000000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"99999999999999999999", "1e20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-18446744073709551616", "-1.8446744073709552e19"},
      {"00", "<error>"},
      // Where the short-integer path hands over: at its last digit, before a fraction or an exponent.
      {"123456789012345678", "123456789012345678"},
      {"1234567890123456789", "1234567890123456789"},
      {"7", "7"},
      {"0", "0"},
      {"12.5", "12.5"},
      {"12e2", "1200.0"},
      {"12E2", "1200.0"},
      {"-12", "-12"},
      {"[3,40.25,5e-1,{\"k\":6}]", "[3,40.25,0.5,{\"k\":6}]"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v ? to_text(*v) : std::string("<error>"), c.written) << c.text;
  }
  // Faults just past the digits are placed as before.
  struct Fault {
    const char* text;
    const char* error;
  } faults[] = {
      {"12.", "EOF while parsing a value at line 1 column 3"},
      {"12.x", "invalid number at line 1 column 4"},
      {"12e", "EOF while parsing a value at line 1 column 3"},
      {"12x", "trailing characters at line 1 column 3"},
      {"{\"k\":12 x}", "expected `,` or `}` at line 1 column 9"},
  };
  for (const auto& f : faults) EXPECT_EQ(error_of<Value>(f.text), f.error) << f.text;
  EXPECT_EQ(error_of<uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
}

// A list that outgrows its first elements is given the room they suggest. Whatever the guess,
// it holds what the text holds: at every depth, and however the lengths of its elements vary.
TEST(JsonReadFastPaths, ListsWhoseFirstElementsMislead) {
  using Strings = std::vector<std::string>;
  auto list = [](size_t n, size_t (*len)(size_t)) {
    Strings v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::string(len(i), static_cast<char>('a' + i % 26)));
    return v;
  };
  const Strings shapes[] = {
      list(1000, [](size_t) -> size_t { return 1; }),
      list(300, [](size_t i) -> size_t { return i < 8 ? 0 : 200; }),  // short first, long after
      list(3000, [](size_t i) -> size_t { return i < 8 ? 300 : 0; }),  // long first, short after
      list(500, [](size_t i) -> size_t { return i; }),
      list(9, [](size_t) -> size_t { return 2; }),
  };
  for (const Strings& want : shapes) {
    const std::string text = to_text(want);
    auto top = read_text<Strings>(text);
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, want);
    // Lists side by side in one document, and lists inside lists, followed by more text.
    auto side = read_text<std::map<std::string, Strings>>("{\"a\":" + text + ",\"b\":" + text + ",\"c\":[]}");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->at("a"), want);
    EXPECT_EQ(side->at("b"), want);
    EXPECT_TRUE(side->at("c").empty());
    auto nested = read_text<std::vector<std::vector<Strings>>>("[[" + text + "," + text + "],[],[" + text + "]]");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, (std::vector<std::vector<Strings>>{{want, want}, {}, {want}}));
  }
}

}  // namespace
}  // namespace vek::json
