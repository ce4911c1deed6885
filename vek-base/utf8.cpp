// UTF-8 decoding and boundary helpers.
#include "vek-base/utf8.hpp"

#include <cstring>

namespace vek::utf8 {

// Checks and decodes a single multi-byte sequence, and decode and is_valid build on it. lossy
// chains decode and append to turn any bytes into valid UTF-8. The counting and cutting helpers do
// not validate; they only tell continuation bytes (10xxxxxx) from the rest.
size_t sequence_length(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  char32_t min;
  if ((c & 0xe0) == 0xc0) {
    // `need` counts continuation bytes, and `min` is the smallest code point that requires this
    // length. It exposes overlong forms: C0 80 decodes to 0, below 0x80.
    need = 1, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    need = 2, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // `i + need` is the index of the last byte of the sequence.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

// `i` must be less than the size of `s`.
char32_t decode(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  char32_t cp = 0;
  size_t n = sequence_length(s, i, cp);
  if (n == 0) {
    // Advancing a single byte lets decoding resume at the next lead byte: E2 82 41 yields U+FFFD
    // twice and then "A".
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

bool is_valid(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time: the common case on every path that checks text.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Tests the top bit of all eight bytes at once, so byte order does not matter.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = sequence_length(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// For "aé" (61 C3 A9) and a limit of 2, byte 2 is a continuation byte, so the cut moves back to 1.
size_t floor_boundary(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// Encodes `cp` unchecked; a surrogate would produce invalid UTF-8.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append(out, decode(s, i));
  return out;
}

}  // namespace vek::utf8
