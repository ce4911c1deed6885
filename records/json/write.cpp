// Writer: separators, indentation, shortest doubles and string escapes.
#include "records/json/write.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <dragonbox/dragonbox.h>

#include "vek-base/digits.hpp"

namespace vek::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy; 1: needs an escape.
constexpr auto kEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

// Appends `n` bytes that `fill` writes at the pointer it is given: one capacity check instead of
// one per piece, growing geometrically as append does.
template <class Fill>
void append_with(std::string& out, size_t n, Fill&& fill) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* d, size_t) {
    fill(d + old);
    return old + n;
  });
}

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = decimal::put_u64_before(end, v);
  out.append(p, static_cast<size_t>(end - p));
}

// A bit at the top of each byte of `w` that is a control byte, '"' or '\\'. The lowest one marks
// the first such byte exactly; bits above it may be false (a borrow runs upward).
constexpr uint64_t escape_bits(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t tops = 0x8080808080808080;
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t backslash = w ^ (ones * '\\');
  const uint64_t below_space = (w - ones * 0x20) & ~w;
  const uint64_t is_quote = (quote - ones) & ~quote;
  const uint64_t is_backslash = (backslash - ones) & ~backslash;
  return (below_space | is_quote | is_backslash) & tops;
}

// How many bytes at the start of [p, p + n) need no escape: eight at a time, then one by one.
size_t clean_run(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (uint64_t bits = escape_bits(w)) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(bits) / 8);
      } else {
        return i + static_cast<size_t>(std::countl_zero(bits) / 8);
      }
    }
  }
  while (i < n && !kEscape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\b': out.append("\\b"); break;
    case '\t': out.append("\\t"); break;
    case '\n': out.append("\\n"); break;
    case '\f': out.append("\\f"); break;
    case '\r': out.append("\\r"); break;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

// The text of `s` from its first byte needing an escape (at `clean`), and the closing quote.
void append_escaped_rest(std::string& out, const char* p, size_t n, size_t clean) {
  for (;;) {
    out.append(p, clean);
    if (clean == n) break;
    append_escape(out, static_cast<unsigned char>(p[clean]));
    p += clean + 1;
    n -= clean + 1;
    clean = clean_run(p, n);
  }
  out.push_back('"');
}

// `before`, the quoted and escaped `s`, then `after`; `before` and `after` may be empty.
void append_quoted(std::string& out, std::string_view before, std::string_view s, std::string_view after) {
  const char* p = s.data();
  const size_t n = s.size();
  const size_t clean = clean_run(p, n);
  if (clean == n) {
    append_with(out, before.size() + n + 2 + after.size(), [&](char* d) {
      std::memcpy(d, before.data(), before.size());
      d += before.size();
      *d++ = '"';
      std::memcpy(d, p, n);
      d += n;
      *d++ = '"';
      std::memcpy(d, after.data(), after.size());
    });
    return;
  }
  out.append(before);
  out.push_back('"');
  append_escaped_rest(out, p, n, clean);
  out.append(after);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) { append_quoted(out, {}, s, {}); }

std::string formed_key(std::string_view k) {
  std::string text;
  append_quoted(text, ",", k, ":");
  return text;
}

namespace {

// Lays out the `n` digits at `digits` (no trailing zeros; "0" for zero) times 10 to the power
// `exp`, the exponent of the first digit, in the JSON layout: plain from 1e-5 to below 1e16,
// scientific outside.
void lay_out_decimal(std::string& out, bool negative, const char* digits, int n, int exp, NumberStyle style) {
  char buf[64];
  char* o = buf;
  if (negative) *o++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      int int_digits = exp + 1;
      if (n <= int_digits) {
        std::memcpy(o, digits, static_cast<size_t>(n));
        o += n;
        for (int k = n; k < int_digits; ++k) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        std::memcpy(o, digits, static_cast<size_t>(int_digits));
        o += int_digits;
        *o++ = '.';
        std::memcpy(o, digits + int_digits, static_cast<size_t>(n - int_digits));
        o += n - int_digits;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int k = 0; k < -exp - 1; ++k) *o++ = '0';
      std::memcpy(o, digits, static_cast<size_t>(n));
      o += n;
    }
    out.append(buf, static_cast<size_t>(o - buf));
    return;
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, static_cast<size_t>(n - 1));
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
  out.append(buf, static_cast<size_t>(o - buf));
}

// The shortest digits of `v`'s own type, so an f32 is written as the f32 it is.
template <class F>
void append_float(std::string& out, F v, NumberStyle style) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const bool negative = std::signbit(v);
  if (v == 0) {
    lay_out_decimal(out, negative, "0", 1, 0, style);
    return;
  }
  const auto d = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore);
  char digits[20];
  char* end = digits + sizeof digits;
  char* first = decimal::put_u64_before(end, d.significand);
  const int n = static_cast<int>(end - first);
  lay_out_decimal(out, negative, first, n, d.exponent + n - 1, style);
}

}  // namespace

void append_f64(std::string& out, double v, NumberStyle style) { append_float(out, v, style); }
void append_f32(std::string& out, float v, NumberStyle style) { append_float(out, v, style); }

std::string format_f64(double v, NumberStyle style) {
  std::string s;
  append_f64(s, v, style);
  return s;
}

void Writer::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (has_items_) out_.push_back(',');
  has_items_ = true;
  if (pretty_) newline_indent(depth_);
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  if (depth_ < kInlineDepth) {
    outer_[depth_] = has_items_;
  } else {
    deep_outer_.push_back(has_items_);
  }
  ++depth_;
  has_items_ = false;
}

void Writer::close(char bracket) {
  const bool had = has_items_;
  --depth_;
  if (depth_ < kInlineDepth) {
    has_items_ = outer_[depth_];
  } else {
    has_items_ = deep_outer_.back();
    deep_outer_.pop_back();
  }
  if (pretty_ && had) newline_indent(depth_);
  out_.push_back(bracket);
}

void Writer::null() {
  before_value();
  out_.append("null");
}
void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}
void Writer::u64(uint64_t v) {
  before_value();
  append_u64(out_, v);
}
void Writer::i64(int64_t v) {
  before_value();
  if (v < 0) {
    out_.push_back('-');
    append_u64(out_, static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
  } else {
    append_u64(out_, static_cast<uint64_t>(v));
  }
}
void Writer::f64(double v) {
  before_value();
  append_f64(out_, v, style_);
}
void Writer::f32(float v) {
  before_value();
  append_f32(out_, v, style_);
}
void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: u64(n.u); break;
    case Number::Kind::signed_int: i64(n.i); break;
    case Number::Kind::floating: f64(n.d); break;
  }
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::begin_object() { open('{'); }
void Writer::key(std::string_view k) {
  if (pretty_) {
    if (has_items_) out_.push_back(',');
    newline_indent(depth_);
    append_quoted(out_, {}, k, ": ");
  } else {
    append_quoted(out_, has_items_ ? "," : "", k, ":");
  }
  has_items_ = true;
  after_key_ = true;
}
void Writer::formed_key(std::string_view text) {
  if (pretty_) {
    if (has_items_) out_.push_back(',');
    newline_indent(depth_);
    out_.append(text.substr(1));
    out_.push_back(' ');
  } else {
    out_.append(has_items_ ? text : text.substr(1));
  }
  has_items_ = true;
  after_key_ = true;
}
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::value(const Value& v) {
  // Iterative over arrays and objects, so a deep value cannot exhaust the stack.
  struct Item {
    const Value* v;
    size_t next;  // index into array, or count of visited members
    Object::const_iterator it;
  };
  auto scalar = [&](const Value& x) {
    switch (x.kind()) {
      case Value::Kind::null: null(); break;
      case Value::Kind::boolean: boolean(x.as_bool()); break;
      case Value::Kind::number: number(x.number()); break;
      case Value::Kind::string: string(x.as_string()); break;
      default: break;
    }
  };
  if (!v.is_array() && !v.is_object()) {
    scalar(v);
    return;
  }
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
