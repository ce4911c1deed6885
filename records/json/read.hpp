// The JSON text reader: a one-pass pull parser with the system's exact messages and positions,
// the parsed free-form value, and the ordered content that tagged records set aside. A reader
// is used by one thread at a time; distinct readers are independent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json/string_bytes.hpp"
#include "records/json/value.hpp"
#include "records/json/write.hpp"

namespace vek::json {

// A read failure. `offset` is the byte count used to place the fault (-1: found outside text).
struct ReadError {
  std::string message;
  int64_t offset = -1;
  // Line and column as the messages give them; only meaningful with an offset.
  uint64_t line = 0;
  uint64_t column = 0;
  // The message, followed by " at line {} column {}" when the fault was found in text.
  std::string text() const;
};

// Members and elements kept in the order they were met, duplicates included: what a tagged record
// collects in its first pass before it knows the variant.
struct Content {
  Value::Kind kind = Value::Kind::null;
  bool b = false;
  Number n;
  std::string s;
  std::vector<Content> items;                            // array
  std::vector<std::pair<std::string, Content>> entries;  // object, in visit order

  // Declared here and defined after the class: the members hold Content itself, which the
  // implicit members would need complete.
  Content();
  Content(const Content&);
  Content(Content&&) noexcept;
  Content& operator=(const Content&);
  Content& operator=(Content&&) noexcept;
  ~Content();
};
inline Content::Content() = default;
inline Content::Content(const Content&) = default;
inline Content::Content(Content&&) noexcept = default;
inline Content& Content::operator=(const Content&) = default;
inline Content& Content::operator=(Content&&) noexcept = default;
inline Content::~Content() = default;
Content to_content(Value&& v);

inline constexpr int kMaxDepth = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), foreseeable_(text.size()) {}

  // --- cursor ---
  // Skips whitespace; the next byte, or -1 at the end.
  [[gnu::always_inline]] int peek_ws() {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;  // every token byte; whitespace is at most a space
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  size_t index() const { return static_cast<size_t>(p_ - begin_); }
  bool at_end() const { return p_ >= end_; }

  // --- errors: the first one recorded wins; functions return false after recording ---
  // At the byte after the consumed ones (the next byte's column).
  bool peek_error(std::string msg);
  // At the last consumed byte.
  bool error(std::string msg);
  // Without a place yet; fix_position() puts it where reading stands.
  bool custom(std::string msg);
  void fix_position();
  bool failed() const { return err_.has_value(); }
  ReadError take_error();
  std::optional<ReadError>& error_slot() { return err_; }

  // --- tokens (the leading byte is still unconsumed unless said) ---
  bool parse_ident(const char* rest);  // after the first letter was eaten
  // At '"' already eaten: the decoded text, borrowed from the input when it has no escape.
  [[gnu::always_inline]] bool parse_string(std::string& out) {
    const char* q = skip_plain(p_);
    if (q < end_ && *q == '"') {
      copy_text(out, p_, static_cast<size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    return parse_decoded_string(out);
  }
  [[gnu::always_inline]] bool parse_string_view(std::string_view& out, std::string& scratch) {
    const char* q = skip_plain(p_);
    if (q < end_ && *q == '"') {
      out = std::string_view(p_, static_cast<size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    return parse_decoded_view(out, scratch);
  }
  // At '"' (not eaten): when the string is `text` written plainly (no escapes), consumes it
  // with both quotes. `text` holds no quote or backslash.
  [[gnu::always_inline]] bool take_plain_string(std::string_view text) {
    const char* q = p_ + 1;
    if (end_ - q <= static_cast<ptrdiff_t>(text.size()) || std::memcmp(q, text.data(), text.size()) != 0 ||
        q[text.size()] != '"')
      return false;
    p_ = q + text.size() + 1;
    return true;
  }
  // At '-' or a digit (not eaten).
  [[gnu::always_inline]] bool parse_number(Number& out) {
    // Most numbers are short non-negative integers: read here when the digits end in a byte that
    // continues no number. Everything else, faults included, is read from the start again.
    const char* q = p_;
    if (q < end_ && *q >= '1' && *q <= '9') {
      const char* stop = q + std::min<ptrdiff_t>(18, end_ - q);  // 18 digits always fit
      uint64_t v = 0;
      do {
        v = v * 10 + static_cast<uint64_t>(*q++ - '0');
      } while (q < stop && *q >= '0' && *q <= '9');
      if (q == end_ || ((*q < '0' || *q > '9') && *q != '.' && (*q | 0x20) != 'e')) {
        p_ = q;
        out = Number::from_u64(v);
        return true;
      }
    }
    return parse_any_number(out);
  }
  // Skips one well-formed value of any depth without recursion.
  bool skip_value();
  // A free-form value; nesting counts against the depth limit.
  [[gnu::always_inline]] bool parse_value(Value& out) {
    // A plain text or a number, what most members hold, is read without the tree walk.
    int c = peek_ws();
    if (c == '"') {
      const char* q = skip_plain(p_ + 1);
      if (q < end_ && *q == '"') {
        out.set_string(std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1)));
        p_ = q + 1;
        return true;
      }
    } else if (c >= '0' && c <= '9') {
      Number n;
      if (!parse_number(n)) return false;
      out.set_number(n);
      return true;
    }
    return parse_value_tree(out);
  }
  bool parse_content(Content& out);

  // Nesting bookkeeping for arrays and objects read as records, lists, maps and values.
  // At '[' or '{' (not eaten): fails with "recursion limit exceeded".
  [[gnu::always_inline]] bool enter() {
    if (--remaining_depth_ == 0) return depth_fault();
    return true;
  }
  void leave() { ++remaining_depth_; }
  // For a list being read whose first `n` elements took `used` bytes of text: how many elements it
  // is likely to hold in all, judged from the text left, so that it can be given its room once
  // instead of moving its elements at each growth. `n` when no guess is made.
  size_t likely_length(size_t n, size_t used, size_t element_size);

  // After the elements of an array, before the closing ']' (records, lists).
  [[gnu::always_inline]] bool end_seq() {
    if (peek_ws() == ']') {
      eat();
      return true;
    }
    return seq_end_fault();
  }
  [[gnu::always_inline]] bool end_map() {
    if (peek_ws() == '}') {
      eat();
      return true;
    }
    return map_end_fault();
  }
  // Like end_seq/end_map after a failed visit: consumes the closing byte if it is there and
  // reports nothing.
  void end_seq_quiet();
  void end_map_quiet();
  // Element and member iteration. `first` starts true.
  // The common cases inline; the ends and the faults in the .cpp.
  [[gnu::always_inline]] bool has_next_element(bool& first, bool& more) {
    int c = peek_ws();
    if (c == ',' && !first) {
      eat();
      int d = peek_ws();
      if (d != ']' && d != -1) {
        more = true;
        return true;
      }
      return element_after_comma(d);
    }
    return first_element_or_end(c, first, more);
  }
  [[gnu::always_inline]] bool has_next_key(bool& first, bool& more) {
    int c = peek_ws();
    if (c == ',' && !first) {
      eat();
      int d = peek_ws();
      if (d == '"') {
        more = true;
        return true;
      }
      return key_after_comma(d);
    }
    if (c == '"' && first) {
      first = false;
      more = true;
      return true;
    }
    if (c == '}') {
      more = false;
      return true;
    }
    return key_fault(c, first);
  }
  [[gnu::always_inline]] bool parse_colon() {
    int c = peek_ws();
    if (c == ':') {
      eat();
      return true;
    }
    return colon_fault(c);
  }
  // After the top-level value: only whitespace may follow.
  bool end_document();

  // A failure for a value of the wrong kind: describes the value found (reading a scalar
  // through, as the messages name it) and records "invalid type: {found}, expected {exp}".
  bool invalid_type(std::string_view expected);

  // How a double found in a message is laid out (`1e16` or `1e+16`, as the record family writes).
  void set_number_style(NumberStyle s) { style_ = s; }
  NumberStyle number_style() const { return style_; }

 private:
  template <class Builder>
  bool parse_tree(typename Builder::Node& out);
  bool parse_value_tree(Value& out);
  bool parse_any_number(Number& out);
  // The first byte from `q` on that ends a plain run (quote, backslash, control, non-ASCII), or end_.
  [[gnu::always_inline]] const char* skip_plain(const char* q) const {
    while (end_ - q >= 8) {
      if (uint64_t bits = string_bytes::marks(string_bytes::load_word(q), string_bytes::kNonAscii))
        return q + string_bytes::first_marked(bits);
      q += 8;
    }
    while (q < end_) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
      ++q;
    }
    return q;
  }
  // Makes `out` the `n` bytes at `from`, which lie in the text.
  [[gnu::always_inline]] void copy_text(std::string& out, const char* from, size_t n) const {
    if (n < 16 && end_ - from >= 16) {
      // A short text fits any string's own room: copied as one block of 16 bytes, where assign
      // would call out of line.
      out.resize_and_overwrite(15, [from, n](char* to, size_t) {
        std::memcpy(to, from, 16);
        return n;
      });
    } else {
      out.assign(from, n);
    }
  }
  // parse_string_view and parse_string for text with escapes or non-ASCII bytes, and for faults.
  bool parse_decoded_view(std::string_view& out, std::string& scratch);
  bool parse_decoded_string(std::string& out);
  bool element_after_comma(int c);
  bool first_element_or_end(int c, bool& first, bool& more);
  bool key_after_comma(int c);
  bool key_fault(int c, bool first);
  bool depth_fault();
  bool seq_end_fault();
  bool map_end_fault();
  bool colon_fault(int c);
  bool parse_string_into(std::string& out, bool keep);
  bool parse_escape(std::string& out);
  bool decode_hex(uint16_t& out);
  bool ignore_number();

  const char* p_;
  const char* begin_;
  const char* end_;
  int remaining_depth_ = kMaxDepth;
  size_t foreseeable_;  // bytes of text the length guesses may still count on
  NumberStyle style_ = NumberStyle::agent;
  std::optional<ReadError> err_;
};

// Text of a found value in invalid-type and invalid-value messages.
std::string describe_number(const Number& n, NumberStyle style = NumberStyle::agent);
std::string describe_string(std::string_view s);
// `s` in double quotes with quotation marks, backslashes and control characters escaped by a
// backslash (\n, \r, \t, \0, \u{1b}): the form messages quote text in.
void append_quoted_for_message(std::string& out, std::string_view s);
std::string describe(const Value& v, NumberStyle style = NumberStyle::agent);
std::string describe(const Content& c, NumberStyle style = NumberStyle::agent);

// Reads a whole document as a free-form value; a repeated key keeps its last value.
std::optional<Value> parse_text(std::string_view text, ReadError* err);

}  // namespace vek::json
