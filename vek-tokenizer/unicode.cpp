// ICU-backed Unicode forms, character classes and grapheme clusters.
#include "vek-tokenizer/unicode.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"

namespace vek::tokenizer::unicode {

namespace {

// Wraps ICU for UTF-8 text: normalization, mark removal, character classes and grapheme
// boundaries. ASCII is answered without ICU data in the class tests and in normalize, which
// returns a copy of such text at once. Other text goes through ICU objects or through
// utf8::decode, which moves a byte index past one character. No state is kept between calls, and
// positions handed out are byte offsets into the caller's text.
bool is_ascii(std::string_view s) {
  // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and pass for
  // ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<std::string> normalize(Form form, std::string_view text) {
  // ASCII is already in every form; most input is, and ICU's check costs a pass anyway.
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status)) return std::unexpected(err::normalization(u_errorName(status)));
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // ICU functions return at once when the status already holds a failure, so an error from the
  // check is cleared before the full pass, which then reports its own.
  status = U_ZERO_ERROR;
  std::string out;
  // Decomposition can lengthen text: U+00E9 takes two bytes, but e followed by U+0301 takes three.
  out.reserve(text.size() + text.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::unexpected(err::normalization(u_errorName(status)));
  return out;
}

std::string strip_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = utf8::decode(text, i);
    // The index has already moved past the mark, so continuing drops it. Spacing and enclosing
    // marks are other categories and stay.
    if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 32 folds case: 'A' is 0x41 and becomes 0x61, while '@' becomes 0x60, just below
  // 'a'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& each) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the boundaries independent of the process's default locale.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Over a UTF-8 UText the iterator reports byte offsets, which is what each expects.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it) {
    // Without ICU's data every character stands alone.
    if (ut) utext_close(ut);
    size_t i = 0;
    while (i < text.size()) {
      size_t s = i;
      utf8::decode(text, i);
      each(s, i);
    }
    return;
  }
  it->setText(ut, status);
  int32_t prev = it->first();
  for (int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) {
    each(static_cast<size_t>(prev), static_cast<size_t>(next));
    prev = next;
  }
  utext_close(ut);
}

}  // namespace vek::tokenizer::unicode
