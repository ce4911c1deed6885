// Writer: separators, indentation, shortest doubles and string escapes.
#include "records/json/write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <dragonbox/dragonbox.h>

#include "records/json/string_bytes.hpp"
#include "records/json/testing/write.hpp"
#include "vek-base/digits.hpp"

namespace vek::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kZeros[] = "000000000000000";
// Room for any number's text: a sign, 17 digits, a point, up to 5 zeros or an exponent.
constexpr size_t kNumberSize = 32;

// The `n` < 8 bytes at `p` as the low bytes of a word in `load_word`'s order, the bytes above
// them spaces (which need no escape). Two overlapping loads, so nothing past the end is read.
inline uint64_t tail_word(const char* p, size_t n) {
  auto pair = [&](auto word) {
    constexpr size_t k = sizeof word;
    decltype(word) head, tail;
    std::memcpy(&head, p, k);
    std::memcpy(&tail, p + n - k, k);
    if constexpr (std::endian::native == std::endian::big) {
      head = std::byteswap(head);
      tail = std::byteswap(tail);
    }
    return static_cast<uint64_t>(head) | (static_cast<uint64_t>(tail) << (8 * (n - k)));
  };
  uint64_t w = 0;
  if (n >= 4) {
    w = pair(uint32_t{});
  } else if (n >= 2) {
    w = pair(uint16_t{});
  } else if (n == 1) {
    w = static_cast<unsigned char>(*p);
  }
  return w | (0x2020202020202020 << (8 * n));
}

// How many bytes at the start of [p, p + n) need no escape, eight at a time.
size_t clean_run(const char* p, size_t n) {
  using namespace string_bytes;
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (uint64_t bits = marks(load_word(p + i), kAsciiOnly)) return i + first_marked(bits);
  if (i == n) return n;
  if (uint64_t bits = marks(tail_word(p + i, n - i), kAsciiOnly)) return i + first_marked(bits);
  return n;
}

// The escape of byte `c`, built in `buf`.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default:
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 15];
      return {buf, 6};
  }
}

// Hands `put` the quoted and escaped `s` in pieces: the clean runs whole, each escape alone.
template <class Put>
void put_quoted(std::string_view s, Put&& put) {
  put(std::string_view("\"", 1));
  const char* p = s.data();
  size_t n = s.size();
  for (;;) {
    const size_t clean = clean_run(p, n);
    put(std::string_view(p, clean));
    if (clean == n) break;
    char buf[6];
    put(escape_of(static_cast<unsigned char>(p[clean]), buf));
    p += clean + 1;
    n -= clean + 1;
  }
  put(std::string_view("\"", 1));
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  put_quoted(s, [&](std::string_view piece) { out.append(piece); });
}

FormedKey::FormedKey(std::string_view key, std::string_view value_text) {
  std::string text = ",";
  append_escaped(text, key);
  text.push_back(':');
  key_size_ = text.size();
  text.append(value_text);
  size_ = text.size();
  if (size_ <= kShort) {
    std::memcpy(short_.data(), text.data(), size_);
  } else {
    long_ = std::move(text);
  }
}

namespace {

// Lays out the `n` digits at `digits` (no trailing zeros; "0" for zero) times 10 to the power
// `exp`, the exponent of the first digit, in the JSON layout: plain from 1e-5 to below 1e16,
// scientific outside.
// Returns the length written at `buf`, which holds kNumberSize chars.
size_t lay_out_decimal(char* buf, bool negative, const char* digits, int n, int exp, NumberStyle style) {
  char* o = buf;
  if (negative) *o++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      int int_digits = exp + 1;
      if (n <= int_digits) {
        copy_bytes(o, digits, static_cast<size_t>(n));
        o += n;
        copy_bytes(o, kZeros, static_cast<size_t>(int_digits - n));
        o += int_digits - n;
        *o++ = '.';
        *o++ = '0';
      } else {
        copy_bytes(o, digits, static_cast<size_t>(int_digits));
        o += int_digits;
        *o++ = '.';
        copy_bytes(o, digits + int_digits, static_cast<size_t>(n - int_digits));
        o += n - int_digits;
      }
    } else {
      // "0." and the zeros before the first digit.
      copy_bytes(o, "0.0000", static_cast<size_t>(1 - exp));
      o += 1 - exp;
      copy_bytes(o, digits, static_cast<size_t>(n));
      o += n;
    }
    return static_cast<size_t>(o - buf);
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    copy_bytes(o, digits + 1, static_cast<size_t>(n - 1));
    o += n - 1;
  }
  *o++ = 'e';
  if (exp < 0) {
    *o++ = '-';
    exp = -exp;
  } else if (style == NumberStyle::model) {
    *o++ = '+';
  }
  char e[4];
  int en = 0;
  do {
    e[en++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp);
  while (en) *o++ = e[--en];
  return static_cast<size_t>(o - buf);
}

// The shortest digits of `v`'s own type, so an f32 is written as the f32 it is; the length
// written at `buf`, which holds kNumberSize chars.
template <class F>
size_t format_shortest(char* buf, F v, NumberStyle style) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  const bool negative = std::signbit(v);
  if (v == 0) return lay_out_decimal(buf, negative, "0", 1, 0, style);
  const auto d = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore);
  char digits[20];
  char* end = digits + sizeof digits;
  char* first = decimal::put_u64_before(end, d.significand);
  const int n = static_cast<int>(end - first);
  return lay_out_decimal(buf, negative, first, n, d.exponent + n - 1, style);
}

// The m for which `a` is the double nearest m * 10^-9, when m is whole and below 10^15 (as for a
// duration in milliseconds from nanoseconds); 0 when there is none.
//
// The shortest digits of `a` are then those of m. That decimal D has at most 15 significant
// digits and rounds to `a` (checked by one correctly rounded division of the exact m by the
// exact 10^9). Distinct decimals of at most 15 digits lie at least 10^-15 of the larger apart,
// while two that round to the same double lie within one spacing of doubles, under 2^-52
// (2.2 * 10^-16) of it. So D is the only decimal of 15 digits or fewer that rounds to `a`: the
// shortest, and what the general method finds.
uint64_t billionths(double a) {
  if (!(a < 1e6)) return 0;
  // A guess, signed for the cheaper conversions; the division decides.
  const auto m = static_cast<int64_t>(a * 1e9 + 0.5);
  return static_cast<double>(m) / 1e9 == a ? static_cast<uint64_t>(m) : 0;
}

// The text of `m` billionths, 10^4 <= m < 10^15: from 10^-5 to below 10^6, so in the plain
// layout, the whole part, the point and the nine places without their trailing zeros (one kept).
size_t lay_out_billionths(char* buf, bool negative, uint64_t m) {
  char* o = buf;
  if (negative) *o++ = '-';
  o += decimal::put_u64_at(o, m / 1'000'000'000);
  *o++ = '.';
  // Whole thousandths and millionths (durations measured in nanoseconds and microseconds) lose
  // their zeros by division, so fewer digits are written; at most two are left to trim.
  auto f = static_cast<uint32_t>(m % 1'000'000'000);
  size_t places = 9;
  if (f % 1000 == 0) {
    f /= 1000;
    places = 6;
    if (f % 1000 == 0) {
      f /= 1000;
      places = 3;
    }
  }
  if (places == 9) {
    decimal::put_fixed<9>(o, f);
  } else if (places == 6) {
    decimal::put_fixed<6>(o, f);
  } else {
    decimal::put_fixed<3>(o, f);
  }
  while (places > 1 && o[places - 1] == '0') --places;
  return static_cast<size_t>(o + places - buf);
}

size_t format_float(char* buf, float v, NumberStyle style) { return format_shortest(buf, v, style); }

// Short decimals (see `billionths`) without the general method.
size_t format_float(char* buf, double v, NumberStyle style) {
  if (const uint64_t m = billionths(std::fabs(v)); m >= 10'000) return lay_out_billionths(buf, std::signbit(v), m);
  return format_shortest(buf, v, style);
}

template <class F>
void append_float(std::string& out, F v, NumberStyle style) {
  char buf[kNumberSize];
  out.append(buf, format_float(buf, v, style));
}

}  // namespace

void append_f64(std::string& out, double v, NumberStyle style) { append_float(out, v, style); }
void append_f32(std::string& out, float v, NumberStyle style) { append_float(out, v, style); }

std::string format_f64(double v, NumberStyle style) {
  std::string s;
  append_f64(s, v, style);
  return s;
}

std::string testing::format_f64_general(double v, NumberStyle style) {
  char buf[kNumberSize];
  return std::string(buf, format_shortest(buf, v, style));
}

Writer::~Writer() { finish(); }

std::string& Writer::out() {
  finish();
  return out_;
}

void Writer::finish() {
  if (!pos_) return;
  out_.resize(static_cast<size_t>(pos_ - out_.data()));
  pos_ = end_ = nullptr;
}

// Makes `out_` as long as its capacity, grown to hold `n` more bytes, without writing the room:
// every byte of it is written before `finish` cuts `out_` back to the text.
void Writer::grow(size_t n) {
  finish();
  const size_t used = out_.size();
  out_.reserve(used + n);
  out_.resize_and_overwrite(out_.capacity(), [](char*, size_t size) { return size; });
  pos_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Writer::newline_indent(size_t depth) {
  static constexpr std::string_view kSpaces = "                                ";
  put('\n');
  for (size_t n = depth * 2; n; ) {
    const size_t k = std::min(n, kSpaces.size());
    put(kSpaces.substr(0, k));
    n -= k;
  }
}

void Writer::push_deep() { deep_outer_.push_back(has_items_); }

bool Writer::pop_deep() {
  const bool had = deep_outer_.back();
  deep_outer_.pop_back();
  return had;
}

namespace {

// Room a short string needs with its quotes, and a comma and colon around it as a key.
constexpr size_t kShortRoom = 16 + 4;

// Writes the short clean `s` quoted at `o`, which has kShortRoom bytes; where it ends, or null
// (nothing written) when `s` is empty, longer than 16 bytes or needs an escape.
[[gnu::always_inline]] inline char* put_short_quoted(char* o, std::string_view s) {
  const size_t n = s.size();
  if (n - 1 >= 16 || !string_bytes::short_needs_no_escape(s.data(), n)) return nullptr;
  o[0] = '"';
  copy_bytes(o + 1, s.data(), n);
  o[n + 1] = '"';
  return o + n + 2;
}

}  // namespace

// A short string that needs no escape and fits goes to the buffer whole, quotes and all; the
// rest out of line, so this path is a leaf that saves no registers.
void Writer::put_string(std::string_view s) {
  if (static_cast<size_t>(end_ - pos_) >= kShortRoom) [[likely]] {
    if (char* e = put_short_quoted(pos_, s)) [[likely]] {
      pos_ = e;
      return;
    }
  }
  put_long_string(s);
}

// Clean runs whole, each escape alone.
void Writer::put_long_string(std::string_view s) {
  room(s.size() + 2);
  put_quoted(s, [this](std::string_view piece) { put(piece); });
}

void Writer::put_u64(uint64_t v) {
  char* o = room(20);
  pos_ = o + decimal::put_u64_at(o, v);
}

void Writer::null() {
  before_value();
  put("null");
  end_value();
}
void Writer::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
  end_value();
}
void Writer::u64(uint64_t v) {
  before_value();
  put_u64(v);
  end_value();
}
void Writer::i64(int64_t v) {
  before_value();
  if (v < 0) {
    put('-');
    put_u64(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
  } else {
    put_u64(static_cast<uint64_t>(v));
  }
  end_value();
}
void Writer::f64(double v) {
  before_value();
  char* o = room(kNumberSize);
  pos_ = o + format_float(o, v, style_);
  end_value();
}
void Writer::f32(float v) {
  before_value();
  char* o = room(kNumberSize);
  pos_ = o + format_float(o, v, style_);
  end_value();
}
// A short clean key goes to the buffer with its comma and colon at once: the comma is written
// first and overwritten by the quote when there is nothing before.
void Writer::key(std::string_view k) {
  char* o = pos_;
  if (!pretty_ && static_cast<size_t>(end_ - o) >= kShortRoom) [[likely]] {
    *o = ',';
    if (char* e = put_short_quoted(o + has_items_, k)) [[likely]] {
      *e = ':';
      pos_ = e + 1;
      has_items_ = true;
      after_key_ = true;
      return;
    }
  }
  any_key(k);
}
void Writer::any_key(std::string_view k) {
  if (has_items_) put(',');
  if (pretty_) newline_indent(depth_);
  put_string(k);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  has_items_ = true;
  after_key_ = true;
}
void Writer::pretty_key(std::string_view text) {
  if (has_items_) put(',');
  newline_indent(depth_);
  put(text.substr(1));
  put(' ');
}

void Writer::scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.as_bool()); break;
    case Value::Kind::number: number(v.number()); break;
    case Value::Kind::string: string(v.as_string()); break;
    default: break;
  }
}

// Iterative over arrays and objects, so a deep value cannot exhaust the stack.
void Writer::tree(const Value& v) {
  struct Item {
    const Value* v;
    size_t next;  // index into array, or count of visited members
    Object::const_iterator it;
  };
  std::vector<Item> work;
  auto open = [&](const Value& x) {
    if (x.is_array()) {
      begin_array();
      work.push_back({&x, 0, {}});
    } else {
      begin_object();
      work.push_back({&x, 0, x.as_object().begin()});
    }
  };
  open(v);
  while (!work.empty()) {
    Item& top = work.back();
    const Value* child = nullptr;
    if (top.v->is_array()) {
      const Array& a = top.v->as_array();
      if (top.next == a.size()) {
        end_array();
        work.pop_back();
        continue;
      }
      child = &a[top.next++];
    } else {
      const Object& o = top.v->as_object();
      if (top.it == o.end()) {
        end_object();
        work.pop_back();
        continue;
      }
      key(top.it->first);
      child = &top.it->second;
      ++top.it;
    }
    if (child->is_array() || child->is_object()) {
      open(*child);
    } else {
      scalar(*child);
    }
  }
}

std::string to_text(const Value& v, NumberStyle style) {
  std::string s;
  Writer w(s, style);
  w.value(v);
  return s;
}

std::string to_pretty(const Value& v, NumberStyle style) {
  std::string s;
  Writer w(s, style, true);
  w.value(v);
  return s;
}

}  // namespace vek::json
