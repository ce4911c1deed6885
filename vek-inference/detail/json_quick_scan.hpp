// The quick scan of streamed chunks, shared by the protocols' stream readers. Internal to them.
//
// Every streamed token arrives as one chunk or event, so it is first read by a quick scan that
// accepts only a plain, unsurprising subset of JSON (no escaped keys, no exponents or long
// numbers, no surrogate escapes, nesting of at most 32) and gives up on anything else; the
// careful path (the JSON layer's parsed value) then decides those. Whatever the scan accepts,
// the parsed value reads the same way, so the outcome never depends on which one read it.
// A protocol walks its chunk's members with the primitives below, in a class of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "records/json/read.hpp"
#include "records/json/string_bytes.hpp"

namespace vek::inference::detail {

class QuickScan {
 public:
  // `utf8_checked`: the text is known to be well-formed UTF-8 (the stream reader decodes it
  // before), so string contents need no second check.
  QuickScan(std::string_view s, bool utf8_checked)
      : begin_(s.data()),
        p_(s.data()),
        end_(s.data() + s.size()),
        high_mask_(utf8_checked ? json::string_bytes::kAsciiOnly : json::string_bytes::kNonAscii) {}

 protected:
  static constexpr int kMaxDepth = 32;

  // A string value decoded into `out`, or any other value skipped (`is_string` false).
  bool string_value(std::string& out, bool& is_string) {
    is_string = false;
    if (p_ >= end_ || *p_ != '"') return skip();
    std::string_view raw;
    bool escaped;
    if (!string(raw, escaped)) return false;
    is_string = true;
    if (!escaped) {
      out.assign(raw);
      return true;
    }
    // Escapes (a line feed, a quote) are rare enough to decode with the JSON layer.
    auto v = json::parse_text(std::string_view(raw.data() - 1, raw.size() + 2), nullptr);
    if (!v || !v->is_string()) return false;
    out = std::move(v->as_string());
    return true;
  }

  // As `string_value`, and for a string where its raw text stands between the quotes.
  bool located_string_value(std::string& out, bool& is_string, size_t& begin, size_t& end) {
    const char* at = p_;
    if (!string_value(out, is_string)) return false;
    if (is_string) {
      begin = static_cast<size_t>(at + 1 - begin_);
      end = static_cast<size_t>(p_ - 1 - begin_);
    }
    return true;
  }

  // A non-negative integer into `out`, anything else 0.
  bool index(uint64_t& out) {
    out = 0;
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
      const char* start = p_;
      if (!number()) return false;
      std::string_view t(start, static_cast<size_t>(p_ - start));
      if (t.front() == '-' || t.find('.') != std::string_view::npos) return true;
      uint64_t v = 0;
      for (char c : t) v = v * 10 + static_cast<uint64_t>(c - '0');
      out = v;
      return true;
    }
    return skip();
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // At '"': the raw text between the quotes, checked; `escaped` when it holds a backslash.
  bool string(std::string_view& raw, bool& escaped) {
    const char* p = p_ + 1;  // a local cursor: the compiler keeps it in a register
    const char* const end = end_;
    const char* const start = p;
    bool esc = false;
    for (;;) {
      // Eight bytes at a time up to the first quote, backslash, control or non-ASCII byte (the
      // lowest flagged byte of a word is always a true one).
      while (end - p >= 8) {
        if (uint64_t hit = json::string_bytes::marks(json::string_bytes::load_word(p), high_mask_)) {
          p += json::string_bytes::first_marked(hit);
          break;
        }
        p += 8;
      }
      if (p >= end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(p - start));
        escaped = esc;
        p_ = p + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (end - p < 2) return false;
        char e = p[1];
        if (e == 'u') {
          if (end - p < 6) return false;
          uint32_t v = 0;
          for (int i = 2; i < 6; ++i) {
            int h = hex(p[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs are the careful reader's
          p += 6;
        } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
          p += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c >= 0x80) {
        if (high_mask_ == 0) {
          ++p;
          continue;
        }
        size_t n = utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
        continue;
      }
      ++p;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The length of the well-formed UTF-8 sequence at `p`, or 0.
  static size_t utf8_sequence(const char* p, const char* end) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || static_cast<size_t>(end - p) < len) return 0;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(p[k]);
      if ((b & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 18 digits.
  bool number() {
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ - digits > 19) return false;
    return p_ >= end_ || (*p_ != 'e' && *p_ != 'E' && !(*p_ >= '0' && *p_ <= '9'));
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Skips one value.
  bool skip() {
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped;
        return string(raw, escaped);
      }
      case '{': return object([&](std::string_view) { return skip(); });
      case '[': return array([&](size_t) { return skip(); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // At '{' (after white space): `member(key)` reads the value of each member.
  template <class F>
  bool object(F&& member) {
    if (p_ >= end_ || *p_ != '{' || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (eat('}')) return --depth_, true;
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped;
      if (!string(key, escaped) || escaped || !eat(':')) return false;
      if (!member(key)) return false;
      if (eat(',')) continue;
      if (eat('}')) return --depth_, true;
      return false;
    }
  }

  template <class F>
  bool array(F&& element) {
    if (p_ >= end_ || *p_ != '[' || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (eat(']')) return --depth_, true;
    for (size_t i = 0;; ++i) {
      if (!element(i)) return false;
      if (eat(',')) continue;
      if (eat(']')) return --depth_, true;
      return false;
    }
  }


  const char* begin_;
  const char* p_;
  const char* end_;
  uint64_t high_mask_;
  int depth_ = 0;
};

}  // namespace vek::inference::detail
