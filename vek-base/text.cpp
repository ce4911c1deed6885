// Case mapping on ICU, white space by the Unicode table, base64 on OpenSSL.
#include "vek-base/text.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "vek-base/ascii.hpp"
#include "vek-base/utf8.hpp"

namespace vek {

namespace {

// Case mapping sends ASCII text down a byte-wise path and everything else to ICU, which first gets
// invalid UTF-8 replaced. The per-character lower-casing and the trimmers instead step through the
// text with utf8::decode, so they see an invalid byte as U+FFFD. The trimmers return views into
// the caller's buffer and allocate nothing. Base64 wraps OpenSSL's block functions and corrects
// the lengths they report.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's full case mapping of the root locale; the simple mapping character by character when
// ICU has no case data.
std::string map_case(std::string_view s, bool upper) {
  // Declared outside the branch because `s` may become a view into it and is read until the end.
  std::string valid;
  if (!utf8::is_valid(s)) {
    valid = utf8::lossy(s);
    s = valid;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (U_SUCCESS(status)) return out;
  // A failed call may already have written part of its output to the sink. The fallback maps one
  // code point to one, so here ß stays ß when upper-casing.
  out.clear();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<UChar32>(utf8::decode(s, i));
    utf8::append(out, static_cast<char32_t>(upper ? u_toupper(c) : u_tolower(c)));
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) { return is_ascii(s) ? ascii::lower(s) : map_case(s, false); }

std::string unicode_upper(std::string_view s) {
  if (!is_ascii(s)) return map_case(s, true);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string unicode_lower_by_character(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(ascii::to_lower(s[i++]));
      continue;
    }
    char32_t c = utf8::decode(s, i);
    // u_tolower returns a single code point and would drop the combining dot.
    if (c == 0x130) {
      // The one unconditional mapping to more than one character: İ -> i + combining dot.
      out += "i\xCC\x87";
      continue;
    }
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `j` probes one character ahead and `i` follows only when that character was white space.
std::string_view trim_start_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t c = utf8::decode(s, j);
    if (!is_white_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  // Walk back over whole characters.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    char32_t c = utf8::decode(s, j);
    // The decoded character must end exactly at `end`. In E3 80 80 80 the walk back reaches E3,
    // but decoding takes three bytes, so the last 80 is a stray byte and stops the trimming.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_end_white_space(trim_start_white_space(s)); }

std::string base64_encode(std::string_view bytes) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view b64) {
  if (b64.size() % 4 != 0) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts the padding as bytes.
  size_t pad = 0;
  // "Zg==" decodes to three bytes with two pads, which leaves the one byte "f".
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vek
