// The text reader: tokens, messages with their places, skipping, and free-form trees.
#include "records/json/read.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/utf8.hpp"

namespace vek::json {

// Reads JSON text with a cursor, p_, that moves from begin_ towards end_. The parsing methods
// return false on failure and leave the error in err_, where the first one recorded stays until
// take_error hands it out and clears it. An error may be recorded without a place, and
// fix_position then gives it one from the cursor, so it has to run before the cursor moves on.
// skip_value checks a value without building it, while parse_tree builds one recursively through a
// builder, either as Value or as Content. parse_text shows the full order of calls: value, end of
// document, then on failure fix_position and take_error.
std::string ReadError::text() const {
  if (offset < 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Line counted from 1, column the number of bytes of the line up to `idx`.
void place(ReadError& e, const char* begin, size_t idx) {
  size_t start_of_line = 0;
  size_t lines = 1;
  for (size_t k = 0; k < idx; ++k) {
    if (begin[k] == '\n') {
      ++lines;
      start_of_line = k + 1;
    }
  }
  e.offset = static_cast<int64_t>(idx);
  e.line = lines;
  e.column = idx - start_of_line;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For a byte that was looked at but not consumed: the place is one further than the cursor, as if
// the byte had been read. A bad first byte is thus column 1, not 0. The cap keeps the place inside
// the text when the cursor is already at the end.
bool TextReader::peek_error(std::string msg) {
  if (err_) return false;
  ReadError e{std::move(msg)};
  place(e, begin_, std::min(index() + 1, static_cast<size_t>(end_ - begin_)));
  err_ = std::move(e);
  return false;
}

// For a fault in bytes already consumed, so the cursor itself is the place. Choosing between this
// and peek_error decides the reported column, so moving a `++p_` across such a call shifts it by
// one.
bool TextReader::error(std::string msg) {
  if (err_) return false;
  ReadError e{std::move(msg)};
  place(e, begin_, index());
  err_ = std::move(e);
  return false;
}

// Records a message with no place yet; fix_position supplies it once the cursor stands where the
// error should point.
bool TextReader::custom(std::string msg) {
  if (!err_) err_ = ReadError{std::move(msg)};
  return false;
}

// A place that is already set is kept, so each enclosing container may call this while a failure
// unwinds, and the innermost call wins.
void TextReader::fix_position() {
  if (err_ && err_->offset < 0) place(*err_, begin_, index());
}

ReadError TextReader::take_error() {
  // With nothing recorded the caller still gets a usable error, the one for text that ended too
  // early.
  ReadError e = err_ ? std::move(*err_) : ReadError{"EOF while parsing a value"};
  err_.reset();
  return e;
}

// The caller has consumed the first letter, and `rest` holds the others. A wrong byte is consumed
// before it is reported. What follows the word is not checked here: "nullx" passes and its "x" is
// left for the next read to refuse.
bool TextReader::parse_ident(const char* rest) {
  for (const char* c = rest; *c; ++c) {
    if (p_ >= end_) return error("EOF while parsing a value");
    char got = *p_++;
    if (got != *c) return error("expected ident");
  }
  return true;
}

namespace {
// The four hex digits at `p` (the caller has checked they are there).
bool peek_hex(const char* p, uint16_t& out) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return false;
    v = v * 16 + h;
  }
  // Written only when all four digits are good; the cursor is not touched, so the caller can still
  // decide not to take them.
  out = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

bool TextReader::decode_hex(uint16_t& out) {
  if (end_ - p_ < 4) {
    // Moving to the end makes the error point at the end of the text, not at the start of the
    // incomplete group.
    p_ = end_;
    return error("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  // All four bytes are consumed even if one is no hex digit, so "invalid escape" is placed after
  // the whole group.
  p_ += 4;
  if (!ok) return error("invalid escape");
  out = static_cast<uint16_t>(v);
  return true;
}

bool TextReader::parse_escape(std::string& out) {
  if (p_ >= end_) return error("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return error("invalid escape");
  }
  uint16_t n;
  if (!decode_hex(n)) return false;
  // Values outside the surrogate range are complete characters by themselves.
  if (n < 0xD800 || n > 0xDFFF) {
    utf8::append(out, n);
    return true;
  }
  // A leading surrogate followed by a trailing one makes one character. Any surrogate left
  // alone reads as U+FFFD, as browsers' readers do once the text is UTF-8; what follows it is
  // read on its own.
  uint16_t n2 = 0;
  if (n <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && peek_hex(p_ + 2, n2) && n2 >= 0xDC00 &&
      n2 <= 0xDFFF) {
    p_ += 6;
    utf8::append(out, ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000);
    return true;
  }
  utf8::append(out, 0xFFFD);
  return true;
}

// After the opening quote. With `keep`, the text is appended to `out`.
bool TextReader::parse_string_into(std::string& out, bool keep) {
  // `run` marks the first byte not yet copied. Plain text is appended in one piece when a quote or
  // a backslash ends it, and the run starts again after the escape.
  const char* run = p_;
  for (;;) {
    p_ = skip_plain(p_);
    if (p_ >= end_) return error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (keep) out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (keep) out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      // Without `keep` the escape is still decoded, into a throwaway string, so that skipped text
      // is held to the same rules as text that is kept.
      std::string scratch;
      std::string& dst = keep ? out : scratch;
      if (!parse_escape(dst)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    char32_t cp;
    // Decoding here serves only as a check: a length of 0 means malformed UTF-8. Good bytes stay
    // part of the current run and are copied unchanged with it.
    size_t n = utf8::sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
    if (n == 0) {
      ++p_;
      return error("invalid unicode code point");
    }
    p_ += n;
  }
}

bool TextReader::parse_decoded_string(std::string& out) {
  out.clear();
  return parse_string_into(out, true);
}

// The view points into `scratch`, so it holds only while `scratch` lives and is not changed. On
// failure `out` is left as it was.
bool TextReader::parse_decoded_view(std::string_view& out, std::string& scratch) {
  scratch.clear();
  if (!parse_string_into(scratch, true)) return false;
  out = scratch;
  return true;
}

// The cursor must be on a byte of the number, since the first read is unchecked. Whole numbers
// from 0 up become unsigned, negative ones signed, and those with a fraction or exponent, or too
// large for 64 bits, become doubles.
bool TextReader::parse_any_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return error("EOF while parsing a value");
  char first = *p_++;
  uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    // Up to 19 digits always fit; only those after them are checked.
    const char* unchecked_end = p_ + std::min<ptrdiff_t>(18, end_ - p_);
    while (p_ < unchecked_end && is_digit(*p_)) sig = sig * 10 + static_cast<uint64_t>(*p_++ - '0');
    while (p_ < end_ && is_digit(*p_)) {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Tests whether sig * 10 + d would pass UINT64_MAX without computing it. With sig
      // 1844674407370955161, d = 5 still fits exactly, while d = 6 lowers the limit to
      // 1844674407370955160 and overflows. The remaining digits are still consumed, because the
      // conversion to double needs them.
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return error("invalid number");
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) return peek_error("EOF while parsing a value");
    if (!is_digit(*p_)) return peek_error("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return error("EOF while parsing a value");
    if (!is_digit(*p_++)) return error("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (!negative) {
      out = Number::from_u64(sig);
      return true;
    }
    // An integer has no negative zero, so "-0" is kept as a double to preserve its sign.
    if (sig == 0) {
      out = Number::from_f64(-0.0);
      return true;
    }
    // The negative range reaches one further than the positive: a magnitude of 2^63 is INT64_MIN.
    // Subtracting from 0 in unsigned arithmetic avoids the signed overflow that negating it would
    // cause. -9223372036854775809 no longer fits and becomes a double below.
    if (sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
      Number n;
      n.kind = Number::Kind::signed_int;
      n.i = static_cast<int64_t>(0 - sig);
      out = n;
      return true;
    }
    out = Number::from_f64(-static_cast<double>(sig));
    return true;
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  // from_chars gives this same code for numbers too large and too small. strtod tells them apart:
  // 1e400 becomes infinite and is refused, while 1e-400 comes out as zero or close to it and is
  // accepted. The copy is needed because strtod wants a terminated string.
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return error("number out of range");
  } else if (res.ec != std::errc()) {
    return error("invalid number");
  }
  if (std::isinf(d)) return error("number out of range");
  out = Number::from_f64(d);
  return true;
}

// Checks the form of a number without computing it, so a range error cannot arise: 1e400 is
// skipped here though parse_any_number refuses it.
bool TextReader::ignore_number() {
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return error("invalid number");
  char first = *p_++;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return error("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return peek_error("EOF while parsing a value");
    if (!is_digit(*p_)) return peek_error("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return error("EOF while parsing a value");
    if (!is_digit(*p_++)) return error("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

bool TextReader::skip_value() {
  // An explicit stack of open containers: a skipped value may nest arbitrarily deep.
  std::string stack;
  // Each turn reads one value or opening bracket. In [1,{"a":2}] the turns read `[`, 1, `{` and 2;
  // the key and colon are read at the bottom of the turn before their value, and the two closing
  // brackets in the inner loop after 2.
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': {
        eat();
        std::string none;
        if (!parse_string_into(none, false)) return false;
        break;
      }
      case '[':
      case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return peek_error("expected value");
    }
    // After a value (or an opening bracket): close containers or step to the next item.
    bool accept_comma = !opened;
    // Straight after an opening bracket a closing one is allowed but a comma is not. After a comma
    // the loop is left, so a closing bracket there is refused as a missing value or key.
    for (;;) {
      if (stack.empty()) return true;
      char frame = stack.back();
      int d = peek_ws();
      if (d == -1) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        // The container just closed is itself a value of the one around it, so a comma may follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (!stack.empty() && stack.back() == '{') {
      int d = peek_ws();
      if (d == -1) return peek_error("EOF while parsing an object");
      if (d != '"') return peek_error("key must be a string");
      eat();
      std::string none;
      if (!parse_string_into(none, false)) return false;
      if (!parse_colon()) return false;
    }
  }
}

bool TextReader::depth_fault() { return peek_error("recursion limit exceeded"); }

// Guesses the final element count from `n` elements that took `used` bytes; returning `n` means no
// guess. With n 4, used 40 and 800 bytes left, an element takes 10 bytes, so 80 more are expected,
// 90 with the margin. At an element size of 64 the cap is 100, so the result is 94.
size_t TextReader::likely_length(size_t n, size_t used, size_t element_size) {
  // Only the document or a list straight inside it: lists further in are many and short, and the
  // text left says nothing of their length.
  if (remaining_depth_ < kMaxDepth - 2 || n == 0) return n;
  // All guesses of one document together count on no more than its own text, so a wrong guess
  // costs room once, not once per list.
  const size_t left = static_cast<size_t>(end_ - p_);
  if (left > foreseeable_) return n;
  foreseeable_ -= left;
  size_t more = left / std::max<size_t>(1, used / n);
  more += more / 8;  // elements vary in length; a guess a little short would move them all again
  // A few short elements before long ones must not reserve room out of all proportion to the text.
  more = std::min(more, 8 * left / std::max<size_t>(1, element_size));
  return n + more;
}

// end_seq and end_map when the closing bracket is not next.
bool TextReader::seq_end_fault() {
  int c = peek_ws();
  if (c == ',') {
    // Stepping over the comma puts the error at the token after it.
    eat();
    int d = peek_ws();
    if (d == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c == -1) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

// Unlike in seq_end_fault the comma is not consumed, so the error points at the comma itself,
// whatever follows it.
bool TextReader::map_end_fault() {
  int c = peek_ws();
  if (c == ',') return peek_error("trailing comma");
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("trailing characters");
}

// Used once an error is already recorded: a missing bracket adds no second one. Passing the
// bracket matters only for an error without a place, which fix_position then puts after it.
void TextReader::end_seq_quiet() {
  if (peek_ws() == ']') eat();
}
void TextReader::end_map_quiet() {
  if (peek_ws() == '}') eat();
}

// After a comma that is followed by `c`: ']' or the end.
bool TextReader::element_after_comma(int c) {
  if (c == ']') return peek_error("trailing comma");
  return peek_error("EOF while parsing a value");
}

bool TextReader::first_element_or_end(int c, bool& first, bool& more) {
  if (c == -1) return peek_error("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  // Only the first element may come without a comma before it, so "[1 2]" fails at the 2. `more`
  // is left unset on failure.
  if (first) {
    first = false;
    more = true;
    return true;
  }
  return peek_error("expected `,` or `]`");
}

// After a comma that is followed by `c`, not a key.
bool TextReader::key_after_comma(int c) {
  if (c == '}') return peek_error("trailing comma");
  if (c == -1) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

// Neither a key nor the closing brace where one of them must come.
bool TextReader::key_fault(int c, bool first) {
  if (c == -1) return peek_error("EOF while parsing an object");
  if (first) return peek_error("key must be a string");
  return peek_error("expected `,` or `}`");
}

bool TextReader::colon_fault(int c) {
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

bool TextReader::end_document() {
  if (peek_ws() != -1) return peek_error("trailing characters");
  return true;
}

// A scalar is read in full, both to quote it in the message and to place the error after it. If it
// is malformed, its own error is reported instead of the type mismatch.
bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    // A container is refused where it starts: the position is that of its opening bracket.
    case '[': return peek_error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return peek_error(fmt::format("invalid type: map, expected {}", expected));
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n, style_);
        break;
      }
      return peek_error("expected value");
  }
  custom(fmt::format("invalid type: {}, expected {}", found, expected));
  fix_position();
  return false;
}

// Free-form trees: the same grammar, built as sorted values or as ordered content.
struct ValueBuilder {
  using Node = Value;
  static void set_null(Node& n) { n = Value(); }
  static void set_bool(Node& n, bool b) { n = Value(b); }
  static void set_number(Node& n, Number x) { n.set_number(x); }
  // `text` is borrowed from the input, or is `decoded` when the text had escapes.
  static void set_string(Node& n, std::string_view text, std::string& decoded) {
    if (text.data() == decoded.data()) {
      n.set_string(std::move(decoded));
    } else {
      n.set_string(text);
    }
  }
  static Array* start_array(Node& n) {
    n = Value(Array{});
    return &n.as_array();
  }
  static Object* start_object(Node& n) {
    n = Value(Object{});
    return &n.as_object();
  }
  static Node& push(Array* a) { return a->emplace_back(); }
  static Node& insert(Object* o, std::string key) {
    // For a repeated key the last value wins: {"a":1,"a":2} leaves 2. The earlier value is reset
    // first, so nothing of it remains under the new one.
    auto [it, fresh] = o->try_emplace(std::move(key));
    if (!fresh) it->second = Value();
    return it->second;
  }
  using ArrayT = Array;
  using ObjectT = Object;
};

// The setters write the kind and its matching field and clear nothing else, so they expect a fresh
// Content.
struct ContentBuilder {
  using Node = Content;
  static void set_null(Node& n) { n.kind = Value::Kind::null; }
  static void set_bool(Node& n, bool b) {
    n.kind = Value::Kind::boolean;
    n.b = b;
  }
  static void set_number(Node& n, Number x) {
    n.kind = Value::Kind::number;
    n.n = x;
  }
  static void set_string(Node& n, std::string_view text, std::string& decoded) {
    n.kind = Value::Kind::string;
    if (text.data() == decoded.data()) {
      n.s = std::move(decoded);
    } else {
      n.s.assign(text);
    }
  }
  static std::vector<Content>* start_array(Node& n) {
    n.kind = Value::Kind::array;
    return &n.items;
  }
  static std::vector<std::pair<std::string, Content>>* start_object(Node& n) {
    n.kind = Value::Kind::object;
    return &n.entries;
  }
  static Node& push(std::vector<Content>* a) { return a->emplace_back(); }
  static Node& insert(std::vector<std::pair<std::string, Content>>* o, std::string key) {
    // Entries are appended without a lookup, so repeated keys are all kept, in the order of the
    // text.
    return o->emplace_back(std::move(key), Content{}).second;
  }
};

template <class Builder>
bool TextReader::parse_tree(typename Builder::Node& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      Builder::set_null(out);
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      Builder::set_bool(out, true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      Builder::set_bool(out, false);
      return true;
    case '"': {
      eat();
      std::string decoded;
      std::string_view text;
      if (!parse_string_view(text, decoded)) return false;
      Builder::set_string(out, text, decoded);
      return true;
    }
    case '[': {
      // Entered before the bracket is consumed, so a refusal leaves the cursor on it. Once
      // entered, the loop reports failure through `ok` and not by returning, so that leave() runs
      // on both paths.
      if (!enter()) return false;
      eat();
      auto* arr = Builder::start_array(out);
      bool first = true, more = false, ok = true;
      for (;;) {
        if (!has_next_element(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        if (!parse_tree<Builder>(Builder::push(arr))) {
          ok = false;
          break;
        }
      }
      leave();
      if (!ok) {
        end_seq_quiet();
        fix_position();
        return false;
      }
      if (!end_seq()) return false;
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      auto* obj = Builder::start_object(out);
      bool first = true, more = false, ok = true;
      std::string key;
      for (;;) {
        if (!has_next_key(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        // Consumes the opening quote, since string parsing starts behind it.
        eat();
        if (!parse_string(key) || !parse_colon()) {
          ok = false;
          break;
        }
        // The slot exists before its value is parsed, so a failure leaves a partly built tree in
        // `out`. The caller must discard it, as parse_text does.
        if (!parse_tree<Builder>(Builder::insert(obj, std::move(key)))) {
          ok = false;
          break;
        }
      }
      leave();
      if (!ok) {
        end_map_quiet();
        fix_position();
        return false;
      }
      if (!end_map()) return false;
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        Builder::set_number(out, n);
        return true;
      }
      return peek_error("expected value");
  }
}

bool TextReader::parse_value_tree(Value& out) { return parse_tree<ValueBuilder>(out); }
bool TextReader::parse_content(Content& out) { return parse_tree<ContentBuilder>(out); }

// Strings are moved out of `v`, so its contents must not be relied on afterwards; keys are copied.
// Entries follow the order in which the object is iterated.
Content to_content(Value&& v) {
  Content c;
  c.kind = v.kind();
  switch (v.kind()) {
    case Value::Kind::null: break;
    case Value::Kind::boolean: c.b = v.as_bool(); break;
    case Value::Kind::number: c.n = v.number(); break;
    case Value::Kind::string: c.s = std::move(v.as_string()); break;
    case Value::Kind::array:
      c.items.reserve(v.as_array().size());
      for (auto& x : v.as_array()) c.items.push_back(to_content(std::move(x)));
      break;
    case Value::Kind::object:
      c.entries.reserve(v.as_object().size());
      for (auto& [k, x] : v.as_object()) c.entries.emplace_back(k, to_content(std::move(x)));
      break;
  }
  return c;
}

std::string describe_number(const Number& n, NumberStyle style) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
    case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating: return fmt::format("floating point `{}`", format_f64(n.d, style));
  }
  return {};
}

void append_quoted_for_message(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quoted_for_message(out, s);
  return out;
}

std::string describe(const Value& v, NumberStyle style) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: return describe_number(v.number(), style);
    case Value::Kind::string: return describe_string(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

std::string describe(const Content& c, NumberStyle style) {
  switch (c.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return c.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: return describe_number(c.n, style);
    case Value::Kind::string: return describe_string(c.s);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

std::optional<Value> parse_text(std::string_view text, ReadError* err) {
  TextReader r(text);
  Value v;
  // A good value followed by more text, such as "1 2", is a failure too. `err` may be null and is
  // written only on failure.
  if (!r.parse_value(v) || !r.end_document()) {
    r.fix_position();
    if (err) *err = r.take_error();
    return std::nullopt;
  }
  return v;
}

}  // namespace vek::json
