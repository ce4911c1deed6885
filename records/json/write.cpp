// Writer: separators, indentation, shortest doubles and string escapes.
#include "records/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(end - p));
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape[c]) {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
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
    ++p;
    run = p;
  }
  out.append(run, static_cast<size_t>(p - run));
  out.push_back('"');
}

namespace {

// Lays out the shortest scientific form [-]d[.ddd]e(+|-)xx of a number in the JSON layout.
void lay_out_scientific(std::string& out, const char* sci, const char* end, NumberStyle style) {
  const char* p = sci;
  char buf[64];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  while (p < end) exp = exp * 10 + (*p++ - '0');
  if (neg_exp) exp = -exp;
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
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  lay_out_scientific(out, sci, res.ptr, style);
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
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_items) out_.push_back(',');
  f.has_items = true;
  if (pretty_) newline_indent(stack_.size());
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

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false, false});
}
void Writer::key(std::string_view k) {
  Frame& f = stack_.back();
  if (f.has_items) out_.push_back(',');
  f.has_items = true;
  if (pretty_) newline_indent(stack_.size());
  append_escaped(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}
void Writer::end_object() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (pretty_ && had) newline_indent(stack_.size());
  out_.push_back('}');
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, false});
}
void Writer::end_array() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (pretty_ && had) newline_indent(stack_.size());
  out_.push_back(']');
}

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
