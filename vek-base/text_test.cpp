// The text helpers, case by case: each caller's rule stays distinct.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cctype>
#include <optional>
#include <string>

#include "vek-base/ascii.hpp"
#include "vek-base/text.hpp"

namespace vek {
namespace {

// Table-driven tests that run one input through several helpers side by side, so that a change
// making two rules agree shows up as a failing column. White space is also compared with ICU and
// the C library over their whole input ranges, and base64 is checked in both directions and on
// malformed text.
TEST(Text, LowerAndUpperByRule) {
  struct Case {
    // After the input come the expected results of ascii::lower, unicode_lower, unicode_upper and
    // unicode_lower_by_character, in that order.
    std::string_view in, ascii, lower, upper, by_character;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"DIV Span", "div span", "div span", "DIV SPAN", "div span"},
      {"\xC3\x84X", "\xC3\x84x", "\xC3\xA4x", "\xC3\x84X", "\xC3\xA4x"},                 // Ä: bytes only for ASCII
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0", "i\xCC\x87"},                    // İ -> i + combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x83"},                                                        // final sigma only in context
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},  // ß grows
      {"A\xFF" "B", "a\xFF" "b", "a\xEF\xBF\xBD" "b", "A\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b"},  // invalid byte
  };
  for (const Case& c : cases) {
    // Names the input in each failure, since the four checks below don't print it themselves.
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ascii::lower(c.in), c.ascii);
    EXPECT_EQ(unicode_lower(c.in), c.lower);
    EXPECT_EQ(unicode_upper(c.in), c.upper);
    EXPECT_EQ(unicode_lower_by_character(c.in), c.by_character);
  }
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  // Covers each code point, surrogates included, so the fixed ranges in is_white_space must match
  // the Unicode data of the linked ICU. ASSERT stops at the first mismatch instead of reporting a
  // long run of them.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) << static_cast<uint32_t>(c);
  }
  struct Case {
    std::string_view in, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\xC2\xA0 a b\xE3\x80\x80", "a b\xE3\x80\x80", "\xC2\xA0 a b", "a b"},  // NBSP, ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x\xE2\x80\xA8", "\xC2\x85x", "x"},          // NEL, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width space is not white space
      {"a \x80", "a \x80", "a \x80", "a \x80"},                    // a stray byte is kept
      {"\xE3\x80\x80\x80 ", "\x80 ", "\xE3\x80\x80\x80", "\x80"},      // even after white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_start_white_space(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
  }
}

TEST(Text, AsciiWhiteSpaceIsTheCLocales) {
  // std::isspace gets the value as 0 to 255, which it requires, while is_space gets the same byte
  // as a char, negative from 128 up where char is signed.
  for (int b = 0; b < 256; ++b) ASSERT_EQ(ascii::is_space(static_cast<char>(b)), std::isspace(b) != 0) << b;  // "C" locale
  EXPECT_EQ(ascii::trim(" \t\v\f\r\n x y\n"), "x y");
  EXPECT_EQ(ascii::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // bytes, not characters
  EXPECT_EQ(ascii::trim(" \n"), "");
}

TEST(Text, Base64RoundTripsAndRefusesMalformed) {
  // The last pair gives its length explicitly because a view built from the bare literal would end
  // at the leading NUL.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\0\xff", 2), "AP8="}};
  for (auto [bytes, b64] : pairs) {
    EXPECT_EQ(base64_encode(bytes), b64);
    EXPECT_EQ(base64_decode(b64), std::optional<std::string>(std::string(bytes)));
  }
  // The first two fail on their length of three; the other two have a valid length but hold a
  // character outside the alphabet.
  for (std::string_view bad : {"Zg=", "Zm9", "Zm9v!A==", "Z*=="}) EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vek
