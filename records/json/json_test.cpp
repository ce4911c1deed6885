// The JSON layer: writer layout, reader messages and positions, nesting limit, record rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/json/json.hpp"

namespace vek::json {

// Pins down the JSON layer's behaviour, from the exact layout of written text to the wording and
// position of read errors. The fixture types come first, and their `Record`, `Enum`, `Tagged` and
// `External` specialisations tell the codecs how to treat them. Text then goes through
// `read_text`, or through `parse` and `read_value`, and `err_text` and `err_value` flatten the
// outcome into one string that the tables compare. The expected columns depend on the fixture
// texts byte by byte, and the expected names and counts on the declarations, so a change to a
// fixture usually changes its messages as well.
struct Evidence {
  std::string kind;
  std::string detail;
  double weight = 0;
};
template <>
struct Record<Evidence> {
  static constexpr std::string_view name = "Evidence";
  static auto fields() {
    // The default of 1.0 differs on purpose from the member's initial 0, so a test can tell a
    // filled default from an untouched member. `kind` and `detail` have no default and must be
    // present.
    return std::tuple{field("kind", &Evidence::kind), field("detail", &Evidence::detail),
                      field("weight", &Evidence::weight).with_default([] { return 1.0; })};
  }
};

enum class Status { success, partial, failure };
template <>
struct Enum<Status> {
  // Indexed by the enumerator's numeric value, so the order must follow the enum. The same order
  // appears in the "expected one of" messages.
  static constexpr std::array<std::string_view, 3> names{"success", "partial", "failure"};
};

struct Output {
  std::string name;
  std::string answer;
  std::optional<std::string> note;
  uint32_t count = 0;
  Status status = Status::success;
  std::vector<Evidence> evidence;
  Value extra;
  std::optional<Timestamp> at;
};
template <>
struct Record<Output> {
  static constexpr std::string_view name = "Output";
  static auto fields() {
    // The order here is the order of the written text and of the positions in the array form. Only
    // `note` is left out when empty, so an empty `at` is still written, as null. Adding a field
    // changes the "8 elements" that the length message quotes.
    return std::tuple{field("name", &Output::name),
                      field("answer", &Output::answer),
                      field("note", &Output::note).skip_if_empty(),
                      field("count", &Output::count).defaulted(),
                      field("status", &Output::status).defaulted(),
                      field("evidence", &Output::evidence).defaulted(),
                      field("extra", &Output::extra).defaulted(),
                      field("at", &Output::at).defaulted()};
  }
};

struct Strict {
  uint64_t a = 0;
  std::string b;
};
template <>
struct Record<Strict> {
  static constexpr std::string_view name = "Strict";
  // Turns a member outside the declared names into an error, where `Output` skips it.
  static constexpr bool deny_unknown = true;
  // `expecting` replaces the type named in messages: `a` is a uint64_t, yet a bad value reports
  // "expected usize".
  static auto fields() { return std::tuple{field("a", &Strict::a).expecting("usize"), field("b", &Strict::b)}; }
};

// Made with other values than its absent fields take: reading fills them all the same.
struct Primed {
  uint32_t n = 7;
  std::optional<int> o = 1;
  std::vector<int> v{1, 2};
  std::string kept;  // made as absence leaves it
};
template <>
struct Record<Primed> {
  static constexpr std::string_view name = "Primed";
  static auto fields() {
    // `o` carries no `defaulted()` and may still be missing, because an absent optional reads as
    // empty. The others need the mark to be allowed to be absent.
    return std::tuple{field("n", &Primed::n).defaulted(), field("o", &Primed::o), field("v", &Primed::v).defaulted(),
                      field("kept", &Primed::kept).defaulted()};
  }
};

// A tagged family.
struct Navigate {
  std::string url;
};
struct Wait {
  uint64_t ms = 0;
};
struct Stop {};
template <>
struct Record<Navigate> {
  static constexpr std::string_view name = "Navigate";
  static auto fields() { return std::tuple{field("url", &Navigate::url)}; }
};
template <>
struct Record<Wait> {
  static constexpr std::string_view name = "Wait";
  static auto fields() { return std::tuple{field("ms", &Wait::ms)}; }
};
template <>
struct Record<Stop> {
  static constexpr std::string_view name = "Stop";
  // With no fields, the value form of a `Stop` holds the tag member alone.
  static auto fields() { return std::tuple{}; }
};
struct Op {
  // The order of the alternatives must match `kinds` below, since the variant's index selects the
  // tag text.
  std::variant<Navigate, Wait, Stop> v;
};
template <>
struct Tagged<Op> {
  static constexpr std::string_view name = "Op";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<KindName, 3> kinds{{{"navigate", "Navigate"}, {"wait", "Wait"}, {"stop", "Stop"}}};
  // Both overloads are needed: writing holds the family by const reference, while this one hands
  // out a variant that can be assigned.
  static auto& variant(Op& o) { return o.v; }
  static const auto& variant(const Op& o) { return o.v; }
};

// An externally tagged family: a unit name or one key holding content.
struct Scope {
  // `Unit` marks the alternative without content, written as a bare name; the string is written as
  // an object with one key.
  std::variant<Unit, std::string> v;
};
template <>
struct External<Scope> {
  static constexpr std::string_view name = "Scope";
  // Parallel to the variant's alternatives: index 0 is `global`, index 1 is `domain`.
  static constexpr std::array<std::string_view, 2> names{"global", "domain"};
  static auto& variant(Scope& s) { return s.v; }
  static const auto& variant(const Scope& s) { return s.v; }
};

// Gives the message with its position, or "<ok>", so that one table can hold both accepted and
// refused texts. The value read is dropped; tests that care about it read again.
template <class T>
std::string err_text(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}
// Parses to a free-form value first, so the typed reader sees members sorted by key and repeated
// keys already merged, and its messages carry no position. A text that does not parse gives "<bad
// fixture>", which can't be mistaken for a reader's message.
template <class T>
std::string err_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<bad fixture>";
  auto r = read_value<T>(*v);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonWrite, NumberLayoutBothStyles) {
  // The styles differ only in the plus sign of a positive exponent. The rows sit on both sides of
  // the switch to exponent form: 1e15 is still written out and 1e16 is not; 0.00001 is written out
  // and 0.000001 becomes 1e-6. Whole numbers keep a ".0", so that they read back as doubles.
  struct Case {
    double v;
    const char* agent;
    const char* model;
  } cases[] = {
      {3.0, "3.0", "3.0"},           {0.25, "0.25", "0.25"},          {100, "100.0", "100.0"},
      {1e16, "1e16", "1e+16"},       {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e-7, "1e-7", "1e-7"},        {0.000001, "1e-6", "1e-6"},      {0.00001, "0.00001", "0.00001"},
      {1.5e300, "1.5e300", "1.5e+300"}, {-0.0, "-0.0", "-0.0"},       {0.0, "0.0", "0.0"},
      {0.1, "0.1", "0.1"},           {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {123456.789, "123456.789", "123456.789"}, {-2.5e-10, "-2.5e-10", "-2.5e-10"},
      {std::nan(""), "null", "null"}, {std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.v, NumberStyle::agent), c.agent) << c.v;
    EXPECT_EQ(format_f64(c.v, NumberStyle::model), c.model) << c.v;
  }
}

TEST(JsonWrite, FloatsInTheirOwnShortestForm) {
  // 0.1f needs only "0.1" to be told from other floats. Widened to double first, it would print as
  // 0.10000000149011612, which is what the double test above expects.
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {-0.25f, "-0.25"}, {1.0f, "1.0"}, {3.4028235e38f, "3.4028235e+38"},
               {1e-7f, "1e-7"}, {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"}};
  for (const auto& c : cases) {
    // A new string for every case, because `append_f32` adds to what is there.
    std::string out;
    append_f32(out, c.v, NumberStyle::model);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWrite, IntegersStringsAndObjects) {
  // Given out of order on purpose: the object sorts its keys, so the text starts with `a`.
  Value v = Value::object({{"b", 2}, {"a", 1}, {"c", -3}});
  // The largest uint64_t does not fit a signed integer, so this fails if the number passes through
  // int64_t on its way to the text.
  v["d"] = Value(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(to_text(v), R"({"a":1,"b":2,"c":-3,"d":18446744073709551615})");
  std::string s = "q\"b\\/\t\x01\xC3\xA9\b\f\n\r\x1f";
  EXPECT_EQ(to_text(Value(s)), "\"q\\\"b\\\\/\\t\\u0001\xC3\xA9\\b\\f\\n\\r\\u001f\"");
  // The magnitude of this number is one more than int64_t can hold, so a writer that negates it as
  // a signed value would overflow.
  EXPECT_EQ(to_text(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

// Strings are scanned eight bytes at a time with a short tail: every byte that needs an escape,
// and the nearest that do not, at every position of strings around the word size.
TEST(JsonWrite, EscapesAtEveryPositionOfAWord) {
  // A plain byte-by-byte escaper to compare the word-wise one with. The loop variable is unsigned
  // because a signed 0x80 or 0xff would be negative, pass the `< 0x20` test and be escaped as a
  // control byte.
  auto expected = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += c < 0x20 ? fmt::format("\\u{:04x}", c) : std::string(1, static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  // Next to the bytes that need escaping stand their neighbours that do not: 0x20 after 0x1f, `!`
  // before the quote, `[` and `]` around the backslash. The last three probe the top bit, where
  // tricks on whole words tend to go wrong.
  const char specials[] = {'"', '\\', '\0', '\x01', '\n', '\x1f', ' ', '!', '[', ']', '\x7f', '\x80', '\xff'};
  // Lengths 1 to 19 cover texts shorter than a word, exactly one and two words, and two words with
  // a tail of up to three bytes.
  for (size_t len = 1; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char c : specials) {
        std::string s(len, 'a');
        s[at] = c;
        // Checks that scanning resumes correctly after the first escape. With `at` 6 the second
        // quote lands on byte 8, the first of the next word; the bound keeps it inside short
        // strings.
        if (at + 2 < len) s[at + 2] = '"';  // a second escape in the same word
        std::string out;
        append_escaped(out, s);
        EXPECT_EQ(out, expected(s)) << "length " << len << ", byte " << int(static_cast<unsigned char>(c)) << " at " << at;
      }
    }
  }
}

// The writer gathers text before appending it: strings longer than what it gathers, nesting
// deeper than the depths it keeps inline, and several top-level values after text already there.
TEST(JsonWrite, LongTextDeepNestingAndTopLevelValues) {
  std::string long_text;
  // Every seventh piece holds quotes and a newline. That makes 257 pieces of five bytes and 43 of
  // four, 1457 bytes in total, with escapes spread throughout.
  for (int i = 0; i < 300; ++i) long_text += i % 7 ? "word " : "\"q\"\n";
  Value deep = Value(long_text);
  // Each turn wraps the previous value in another array, so the last number, 99, ends up
  // outermost. A hundred levels is deep for the writer but stays under the reader's limit of 127,
  // which the read back below depends on.
  for (int i = 0; i < 100; ++i) deep = Value::array({Value(i), std::move(deep), Value::object({{"k", i}})});
  std::string text = to_text(deep);
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, deep);
  EXPECT_EQ(text.substr(0, 12), "[99,[98,[97,");

  // Text already in the string must survive, since the writer appends to it.
  std::string out = "[";
  {
    Writer w(out);
    w.string(long_text);
    // Measured while the writer still exists: a finished top-level value has to be in the string
    // already, not only after the writer is destroyed. The 1 is the bracket put there beforehand.
    EXPECT_EQ(out.size(), 1 + to_text(Value(long_text)).size());  // there once the value ends
    // Top-level values follow each other without a separator, so the 7 comes directly after the
    // closing quote.
    w.u64(7);
    w.begin_object();
    // Keys are escaped like any other string.
    w.key("a\"b");
    w.boolean(true);
    w.end_object();
  }
  EXPECT_EQ(out, "[" + to_text(Value(long_text)) + "7" + R"({"a\"b":true})");
}

TEST(JsonWrite, PrettyForm) {
  // Empty containers stay on one line, with no break between their brackets.
  Value v = Value::object({{"a", Value::array()}, {"b", Value::object()}});
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": [],\n  \"b\": {}\n}");
  // Each level indents by two spaces, and an object inside an array starts on its own line.
  Value nested = Value::object({{"x", Value::array({1, Value::object({{"y", true}})})}});
  EXPECT_EQ(to_pretty(nested), "{\n  \"x\": [\n    1,\n    {\n      \"y\": true\n    }\n  ]\n}");
}

TEST(JsonValue, KeyOrderIsTheOrderOfStdString) {
  // Prefixes, bytes above 0x7f and NULs, and differences before, at and after an 8-byte word.
  const std::vector<std::string> keys = {"", "a", "b", "ab", "key", "value", "k1", "k10", "k9",
                                          std::string("a\0b", 3), std::string("a\0", 2), "\x7f", "\x80",
                                          "\xff", "abcdefgh", "abcdefgi", "abcdefg", "abcdefghi",
                                          "abcdefgh\x80", "abcdefghz", "abcdefghijklmnop", "abcdefghijklmnoq",
                                          "Abcdefgh", "abcdefgH"};
  // Must agree with `std::string`, which compares bytes as unsigned: "\x7f" comes before "\x80",
  // and signed chars would reverse them. "a" against "a" followed by a NUL catches a word
  // comparison that pads with zeros and forgets the length. Every pair is tried both ways, and
  // every key against itself, where the answer must be false.
  KeyOrder order;
  for (const auto& a : keys)
    for (const auto& b : keys) EXPECT_EQ(order(a, b), a < b) << testing::PrintToString(a) << " < " << testing::PrintToString(b);
}

// Every kind into every kind, by copy and by move, also from a member of the value itself.
TEST(JsonValue, CopiesMovesAndAssignmentsBetweenEveryKind) {
  const std::vector<Value> kinds = {Value(),
                                    Value(true),
                                    Value(-7),
                                    Value(2.5),
                                    Value("short"),
                                    Value(std::string(40, 'x')),
                                    Value::array({1, "two", Value::array({3})}),
                                    Value::object({{"k", "v"}, {"n", Value::object({{"m", 1}})}})};
  for (const Value& from : kinds) {
    Value copied(from);
    EXPECT_EQ(copied, from);
    Value moved(std::move(copied));
    EXPECT_EQ(moved, from);
    for (const Value& to : kinds) {
      // Both targets start out holding `to`, so the assignments replace a live value of every
      // kind, the same kind included.
      Value a = to, b = to;
      a = from;
      EXPECT_EQ(a, from);
      Value source = from;
      b = std::move(source);
      EXPECT_EQ(b, from);
      // After the assignment `a` must compare as `from` does, with nothing left of what it held
      // before.
      EXPECT_EQ(a == to, from == to);
    }
  }
  Value nested = Value::array({Value::object({{"k", Value::array({1, 2})}}), 3});
  // The right side is a reference into `nested` itself, so the assignment has to secure the
  // element before it destroys the array that owns it.
  nested = nested.as_array()[0];
  EXPECT_EQ(json::to_text(nested), R"({"k":[1,2]})");
  // The same hazard for a move: the source lives inside the object that is being replaced.
  nested = std::move(nested.as_object()["k"]);
  EXPECT_EQ(json::to_text(nested), "[1,2]");
  Value text = Value::array({1});
  // The setters change the kind as well as the content: here an array becomes a text, and then a
  // number.
  text.set_string(std::string_view("now a text"));
  EXPECT_EQ(text.as_string(), "now a text");
  text.set_number(Number::from_u64(4));
  // `Value(4)` is made from a signed int, so a non-negative number must compare equal whether it
  // came in signed or unsigned.
  EXPECT_EQ(text, Value(4));
  // Asking for the wrong kind throws; it neither converts nor returns an empty text.
  EXPECT_THROW((void)text.as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value("t").as_object(), std::bad_variant_access);
  Value made;
  // Indexing a null value by key turns it into an object.
  made["a"] = 1;
  EXPECT_EQ(json::to_text(made), R"({"a":1})");
}

TEST(JsonRead, ValuesKeepNumberKinds) {
  // `-0` becomes a double because an integer can't keep the sign, and `big` is 2^64, one past the
  // largest uint64_t, so it falls back to a double. The repeated `a` keeps its last value.
  auto v = parse(R"({"a":1,"a":2,"f":1.0,"n":-5,"z":-0,"big":18446744073709551616,"s":"\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["a"], Value(2));
  EXPECT_TRUE((*v)["f"].is_f64());
  // Equality looks at the kind of number too: an integer 1 is not the double 1.0.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_TRUE((*v)["n"].is_i64());
  EXPECT_TRUE((*v)["z"].is_f64());
  EXPECT_TRUE((*v)["big"].is_f64());
  EXPECT_EQ((*v)["s"].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(to_text(*v), R"({"a":2,"big":1.8446744073709552e19,"f":1.0,"n":-5,"s":"é😀","z":-0.0})");
}

TEST(JsonRead, SyntaxMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\\u12\"", "EOF while parsing a string at line 1 column 12"},
      {"\"\\ud800\\x\"", "invalid escape at line 1 column 9"},
      {"\"\\ud800\\u12g4\"", "invalid escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  @]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Value>(c.text), c.error) << c.text;
  // Too small a number is accepted, while 1e400 in the table is refused as out of range.
  EXPECT_TRUE(parse("1e-400"));
  EXPECT_TRUE(parse(" {\"a\" : [ true , false , null ] } \r\n"));
}

TEST(JsonRead, SurrogateEscapes) {
  // A pair is one character; a surrogate left alone reads as U+FFFD and what follows it on its own.
  struct Case {
    const char* text;
    // Null marks the row where the surrogate stands in a key, so the check looks for a member and
    // not for a text.
    const char* read;
  } cases[] = {
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00")", "\uFFFD"},
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\ud800\n")", "\uFFFD\n"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"({"\ud800":1})", nullptr},
  };
  for (const auto& c : cases) {
    json::ReadError e;
    auto v = json::parse_text(c.text, &e);
    ASSERT_TRUE(v) << c.text << ": " << e.text();
    if (c.read == nullptr) {
      ASSERT_NE(v->find("\uFFFD"), nullptr) << c.text;
      continue;
    }
    EXPECT_EQ(v->as_string(), c.read) << c.text;
    // What was read must survive writing and reading again, so the replacement character has to be
    // stored as valid UTF-8.
    EXPECT_EQ(json::parse_text(json::to_text(*v, json::NumberStyle::agent), nullptr), *v) << c.text;
  }
}

TEST(JsonRead, NestingLimit) {
  // 127 levels is the deepest nesting accepted; the 128th bracket is the one refused, which is why
  // the error stands at column 128.
  std::string ok(127, '['), ok_close(127, ']');
  EXPECT_TRUE(parse(ok + ok_close));
  std::string deep(128, '['), deep_close(128, ']');
  EXPECT_EQ(err_text<Value>(deep + deep_close), "recursion limit exceeded at line 1 column 128");
  // A skipped member may nest without limit; the same value in a free-form field may not.
  std::string nested;
  // 200 levels, well past the limit, so the two reads below differ only in whether the member is
  // skipped or kept.
  for (int i = 0; i < 200; ++i) nested += "{\"k\":";
  nested += "1";
  for (int i = 0; i < 200; ++i) nested += "}";
  auto skipped = read_text<Output>(R"({"name":"n","answer":"a","unknown":)" + nested + "}");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->answer, "a");
  auto refused = read_text<Output>(R"({"name":"n","answer":"a","extra":)" + nested + "}");
  ASSERT_FALSE(refused);
  // `message` is the bare wording; `text()` adds the position.
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  // Very deep garbage is refused without exhausting the stack.
  std::string huge(1'000'000, '[');
  // The nesting limit does not apply to a skipped member, so the read goes on until the input ends
  // with the brackets still open. A skip that called itself per bracket would need a million stack
  // frames.
  EXPECT_FALSE(read_text<Output>(R"({"name":"n","answer":"a","unknown":)" + huge));
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Mixes the accepted spellings: members out of declared order, an enum as an object with a null,
  // one list element in array form and one in object form, and an integer for a double.
  auto r = read_text<Output>(
      R"({"answer":"42","name":"n","count":7,"status":{"partial":null},"evidence":[["doc","d"],{"kind":"k","detail":"x","weight":2}],"at":"2024-01-02T05:04:05+02:00"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->status, Status::partial);
  ASSERT_EQ(r->evidence.size(), 2u);
  // The two-element array stops before `weight`, which takes the declared default and not the
  // struct's initial 0.
  EXPECT_EQ(r->evidence[0].weight, 1.0);
  EXPECT_EQ(r->evidence[1].weight, 2.0);
  // The empty `note` is left out while the empty `extra` is written as null, and the time is moved
  // to UTC: 05:04:05 at +02:00 becomes 03:04:05Z.
  EXPECT_EQ(to_text(*r),
            R"({"name":"n","answer":"42","count":7,"status":"partial","evidence":[{"kind":"doc","detail":"d","weight":1.0},{"kind":"k","detail":"x","weight":2.0}],"extra":null,"at":"2024-01-02T03:04:05Z"})");
  // By position: the null is `note` and the 3 is `count`. The fields after it take what absence
  // gives.
  auto a = read_text<Output>(R"(["n","a",null,3])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->status, Status::success);
}

TEST(JsonRecord, RecordMessages) {
  // A wrong scalar is reported at its last byte, a duplicate at the end of the second key, and a
  // missing field at the closing brace, where its absence is certain. A null for `count` is
  // refused even though the field is defaulted, since the default stands in only for an absent
  // member. 4294967296 is 2^32, one past the largest uint32_t.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"x"})", "missing field `answer` at line 1 column 12"},
      {R"({"name":"x","name":"x","answer":"a"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"x","answer":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"name":"x","answer":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 36"},
      {R"({"name":"x","answer":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"name":5,"answer":"a"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"x","answer":"a","evidence":{}})", "invalid type: map, expected a sequence at line 1 column 37"},
      {R"({"name":"x","answer":"a","status":"Success"})", "unknown variant `Success`, expected one of `success`, `partial`, `failure` at line 1 column 43"},
      {R"({"name":"x","answer":"a","status":{"success":1}})", "invalid type: integer `1`, expected unit at line 1 column 46"},
      {R"({"name":"x","answer":"a","status":5})", "expected value at line 1 column 35"},
      {R"({"name":"x","answer":"a","count":null})", "invalid type: null, expected u32 at line 1 column 37"},
      {R"({"name":"x","answer":"a","at":"2024-01-02"})", "premature end of input at line 1 column 42"},
      {R"({"name":"x","answer":"a","at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 31"},
      {R"("text")", "invalid type: string \"text\", expected struct Output at line 1 column 6"},
      {R"(["n"])", "invalid length 1, expected struct Output with 8 elements at line 1 column 5"},
      {R"(["n","a",null,1,"success",[],null,null,9])", "trailing characters at line 1 column 40"},
      {R"({"name":"x","answer":"a","evidence":[["k"]]})", "invalid length 1, expected struct Evidence with 3 elements at line 1 column 42"},
      {R"({"name":"x","answer":"a"} {})", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Output>(c.text), c.error) << c.text;
  // Reported at the end of the key, before its value is read.
  EXPECT_EQ(err_text<Strict>(R"({"a":1,"b":"x","c":0})"), "unknown field `c`, expected `a` or `b` at line 1 column 18");
  // A number written with a fraction is refused for an integer field, even when it is whole.
  EXPECT_EQ(err_text<Strict>(R"({"a":5.0,"b":"x"})"), "invalid type: floating point `5.0`, expected usize at line 1 column 8");
}

// A record read as a document, or as an element of a list, is made fresh: the fields absent
// from its text still take what absence gives, not what the record was made with.
TEST(JsonRecord, AbsentFieldsOfAFreshRecordAreFilled) {
  auto one = read_text<Primed>(R"({"kept":"k"})");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->n, 0u);
  EXPECT_FALSE(one->o);
  EXPECT_TRUE(one->v.empty());
  EXPECT_EQ(one->kept, "k");
  // The first element is empty and the second gives only some fields, so filling is checked
  // separately for each element of a list.
  auto list = read_text<std::vector<Primed>>(R"([{},{"n":3,"o":2}])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].n, 0u);
  EXPECT_FALSE((*list)[0].o);
  EXPECT_TRUE((*list)[0].v.empty());
  EXPECT_EQ((*list)[1].n, 3u);
  EXPECT_EQ((*list)[1].o, 2);
  EXPECT_TRUE((*list)[1].v.empty());
  // No text was given for `kept` here, and the value from the single record read earlier must not
  // show up.
  EXPECT_TRUE((*list)[1].kept.empty());
}

// A name is matched in place when written plainly; any other spelling of it reads the same, and
// a text that only begins or ends like a name is none.
TEST(JsonRecord, EnumNamesInEveryForm) {
  struct Case {
    const char* text;
    const char* error;  // "<ok>" when it reads as `partial`
  } cases[] = {
      {R"("partial")", "<ok>"},
      {R"(  "partial"  )", "<ok>"},
      {R"("p\u0061rtial")", "<ok>"},
      {R"({"partial":null})", "<ok>"},
      {R"("partials")", "unknown variant `partials`, expected one of `success`, `partial`, `failure` at line 1 column 10"},
      {R"("partia")", "unknown variant `partia`, expected one of `success`, `partial`, `failure` at line 1 column 8"},
      {R"("partial)", "EOF while parsing a string at line 1 column 8"},
      {R"("partial\"")", "unknown variant `partial\"`, expected one of `success`, `partial`, `failure` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text<Status>(c.text), c.error) << c.text;
    // Checks the value only where the read succeeds; refused texts are already judged by their
    // message.
    if (auto s = read_text<Status>(c.text)) EXPECT_EQ(*s, Status::partial) << c.text;
  }
}

TEST(JsonRecord, ContainerOfTheWrongKindPointsAtItsBracket) {
  using Map = std::map<std::string, Value, std::less<>>;
  // Points at the opening bracket, not at the end of the container as a scalar's error does: the
  // null below reports column 4, its last byte.
  EXPECT_EQ(err_text<Map>("[1]"), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(err_text<Map>("  {}"), "<ok>");
  EXPECT_EQ(err_text<std::vector<Evidence>>("\n {}"), "invalid type: map, expected a sequence at line 2 column 2");
  EXPECT_EQ(err_text<Map>("null"), "invalid type: null, expected a map at line 1 column 4");
}

TEST(JsonRecord, ReadingFromValues) {
  // Both members are wrong, and the message names the 6: the value holds its keys sorted, so
  // `answer` is read before `name`. Reading the same text directly would stop at the 5.
  EXPECT_EQ(err_value<Output>(R"({"name":5,"answer":6})"), "invalid type: integer `6`, expected a string");
  EXPECT_EQ(err_value<Output>(R"({"name":"x"})"), "missing field `answer`");
  // The value reader knows the whole length and reports it, where the text reader stops at the
  // ninth element with "trailing characters".
  EXPECT_EQ(err_value<Output>(R"(["n","a",null,1,"success",[],null,null,9])"),
            "invalid length 9, expected fewer elements in array");
  // Some wordings differ from the text reader's: a number gives "expected string or map" here and
  // "expected value" there. An object must have exactly one key, so none and two are refused
  // alike.
  struct Case {
    const char* text;
    const char* error;
  } enum_cases[] = {
      {R"({"name":"x","answer":"a","status":{"partial":null}})", "<ok>"},
      {R"({"name":"x","answer":"a","status":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"x","answer":"a","status":{"partial":null,"success":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"x","answer":"a","status":{"partial":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"x","answer":"a","status":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"name":"x","answer":"a","status":"Partial"})", "unknown variant `Partial`, expected one of `success`, `partial`, `failure`"},
  };
  for (const auto& c : enum_cases) EXPECT_EQ(err_value<Output>(c.text), c.error) << c.text;
}

TEST(JsonRecord, TaggedFamilies) {
  // The tag comes last here, so the members before it have to be set aside until the kind is
  // known. Writing puts the tag first.
  auto nav = read_text<Op>(R"({"url":"https://x","op":"navigate"})");
  ASSERT_TRUE(nav) << nav.error().text();
  EXPECT_EQ(std::get<Navigate>(nav->v).url, "https://x");
  EXPECT_EQ(to_text(*nav), R"({"op":"navigate","url":"https://x"})");
  // In array form the first element is the tag and the fields follow in declared order.
  auto arr = read_text<Op>(R"(["wait",5])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(std::get<Wait>(arr->v).ms, 5u);
  EXPECT_TRUE(read_text<Op>(R"({"op":"stop","ignored":[1]})"));
  // Lengths in array form leave the tag out, so `["wait"]` has length 0. The bad `ms` is reported
  // at column 21, the closing brace, and not at the number: the fields are read from what was set
  // aside once the object has ended.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"url":"x"})", "missing field `op` at line 1 column 11"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"({"op":"fly"})", "unknown variant `fly`, expected one of `navigate`, `wait`, `stop` at line 1 column 11"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"op":"wait","op":"wait"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":"navigate"})", "missing field `url` at line 1 column 17"},
      {R"({"op":"wait","ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"(["wait"])", "invalid length 0, expected struct variant Op::Wait with 1 element at line 1 column 8"},
      {R"(["wait",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 12"},
      {R"("navigate")", "invalid type: string \"navigate\", expected internally tagged enum Op at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Op>(c.text), c.error) << c.text;
  EXPECT_EQ(err_value<Op>(R"({"op":"navigate","url":7})"), "invalid type: integer `7`, expected a string");
}

TEST(JsonRecord, ExternallyTaggedFamilies) {
  // An alternative without content reads from its bare name or, as below, from an object whose
  // only value is null.
  auto g = read_text<Scope>(R"("global")");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->v.index(), 0u);
  auto d = read_text<Scope>(R"({"domain":"coding"})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(std::get<1>(d->v), "coding");
  EXPECT_EQ(to_text(*d), R"({"domain":"coding"})");
  EXPECT_EQ(to_text(*g), R"("global")");
  EXPECT_TRUE(read_text<Scope>(R"({"global":null})"));
  // A bare name is refused for an alternative that needs content. Names are case-sensitive, and
  // with two of them the message says "or" in place of "one of".
  EXPECT_EQ(err_text<Scope>(R"("domain")"), "invalid type: unit variant, expected newtype variant at line 1 column 8");
  EXPECT_EQ(err_text<Scope>(R"("Global")"), "unknown variant `Global`, expected `global` or `domain` at line 1 column 8");
  EXPECT_EQ(err_text<Scope>("null"), "expected value at line 1 column 1");
}

TEST(JsonRecord, RoundTripIsStable) {
  Output o;
  o.name = "n";
  o.answer = "line\nbreak";
  o.note = "kept";
  o.count = 3;
  o.evidence = {{"doc", "d", 0.5}};
  // Keys given out of order: within the free-form part they are written sorted, while the record
  // around it keeps its declared order.
  o.extra = Value::object({{"z", 1}, {"a", Value::array({1.5, nullptr, "s"})}});
  // The fraction .25 is written as .250, so the text asserted below is not the text given here.
  o.at = *parse_rfc3339("2024-01-02T03:04:05.25Z");
  std::string text = to_text(o);
  EXPECT_EQ(text,
            R"({"name":"n","answer":"line\nbreak","note":"kept","count":3,"status":"success","evidence":[{"kind":"doc","detail":"d","weight":0.5}],"extra":{"a":[1.5,null,"s"],"z":1},"at":"2024-01-02T03:04:05.250Z"})");
  auto back = read_text<Output>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_text(*back), text);
  Value as_value = to_value(o);
  // As a value the record is sorted by key, so `answer` now comes first and not `name`.
  EXPECT_EQ(to_text(as_value).substr(0, 12), R"({"answer":"l)");
  auto from_v = read_value<Output>(as_value);
  ASSERT_TRUE(from_v) << from_v.error().text();
  // Reading the sorted value into the record and writing it restores the declared order, so the
  // text matches the first one byte for byte.
  EXPECT_EQ(to_text(*from_v), text);
}

TEST(JsonRecord, NonFiniteWritesNullAndRefusesOnRead) {
  Evidence e{"k", "d", std::numeric_limits<double>::infinity()};
  std::string text = to_text(e);
  EXPECT_EQ(text, R"({"kind":"k","detail":"d","weight":null})");
  // Writing infinity loses it: the null it leaves is not accepted for a double, and the default of
  // 1.0 does not step in, because the member is present.
  EXPECT_EQ(err_text<Evidence>(text), "invalid type: null, expected f64 at line 1 column 38");
  auto f = read_text<Evidence>(R"({"kind":"k","detail":"d","weight":2})");
  ASSERT_TRUE(f);
  EXPECT_EQ(to_text(*f), R"({"kind":"k","detail":"d","weight":2.0})");
}

TEST(JsonRecord, ValueFormEqualsReadingTheText) {
  Output o;
  o.name = "n";
  o.answer = "a";
  o.count = 4;
  o.status = Status::failure;
  // NaN must become null in the value form as it does in text, and 1e16 is the first power of ten
  // written with an exponent.
  o.evidence = {{"doc", "d", std::numeric_limits<double>::quiet_NaN()}, {"k", "x", 1e16}};
  o.extra = Value::object({{"z", -1}, {"a", Value::array({0.5f, nullptr})}});
  o.at = *parse_rfc3339("2024-01-02T03:04:05.123456Z");
  // One kind with a field and one without, then a unit alternative and one with content, so both
  // branches of the external form are taken.
  Op nav{Navigate{"about:blank"}}, stop{Stop{}};
  Scope g{Unit{}}, d{std::string("coding")};
  // Compares the directly built value with the one read from the written text. Since equality
  // tells integers from doubles, a number of the wrong kind fails as well. The `ASSERT_TRUE`
  // leaves only this lambda, so the later calls still run.
  auto same = [](const auto& x) {
    auto through_text = parse(to_text(x));
    ASSERT_TRUE(through_text);
    EXPECT_EQ(to_value(x), *through_text) << to_text(x);
  };
  same(o);
  same(nav);
  same(stop);
  same(g);
  same(d);
  same(Strict{7, "b"});
  EXPECT_EQ(to_text(to_value(o)),
            R"({"answer":"a","at":"2024-01-02T03:04:05.123456Z","count":4,"evidence":[{"detail":"d","kind":"doc","weight":null},{"detail":"x","kind":"k","weight":1e16}],"extra":{"a":[0.5,null],"z":-1},"name":"n","status":"failure"})");
  EXPECT_EQ(to_text(to_value(nav)), R"({"op":"navigate","url":"about:blank"})");
}

TEST(JsonRecord, NumbersInMessagesFollowTheFamilyLayout) {
  auto text_msg = [](std::string_view t, NumberStyle s) {
    auto r = read_text<Op>(t, s);
    return r ? std::string("<ok>") : r.error().message;
  };
  auto value_msg = [](std::string_view t, NumberStyle s) {
    // Dereferences the parse result unchecked, so the texts given here must be valid JSON.
    auto r = read_value<Strict>(*parse(t), s);
    return r ? std::string("<ok>") : r.error().message;
  };
  // Straight from text, from what a tagged record set aside, and from a value.
  EXPECT_EQ(err_text<Evidence>(R"({"kind":1e16})"), "invalid type: floating point `1e16`, expected a string at line 1 column 12");
  auto model = read_text<Evidence>(R"({"kind":1e16})", NumberStyle::model);
  EXPECT_EQ(model.error().message, "invalid type: floating point `1e+16`, expected a string");
  // The number passes through the content set aside for the tagged record, and the style has to
  // reach the message from there too.
  EXPECT_EQ(text_msg(R"({"op":"wait","ms":1e17})", NumberStyle::agent), "invalid type: floating point `1e17`, expected u64");
  EXPECT_EQ(text_msg(R"({"op":"wait","ms":1e17})", NumberStyle::model), "invalid type: floating point `1e+17`, expected u64");
  EXPECT_EQ(value_msg(R"({"a":2e20,"b":""})", NumberStyle::model), "invalid type: floating point `2e+20`, expected usize");
  // A negative exponent looks the same in both styles, so no plus sign may appear.
  EXPECT_EQ(value_msg(R"({"a":1,"b":3e-7})", NumberStyle::model), "invalid type: floating point `3e-7`, expected a string");
  EXPECT_EQ(value_msg(R"({"a":2e20,"b":""})", NumberStyle::agent), "invalid type: floating point `2e20`, expected usize");
  auto op = read_value<Op>(*parse(R"({"op":"wait","ms":1e300})"), NumberStyle::model);
  EXPECT_EQ(op.error().message, "invalid type: floating point `1e+300`, expected u64");
}

}  // namespace vek::json
