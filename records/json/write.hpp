// The JSON writer: compact or pretty text appended to one growing buffer, with the number layout
// of the two record families. The text is written straight into the buffer, which holds it
// exactly once each top-level value is complete (and when the writer ends); in between its tail
// is room not yet written. Not thread-safe; use one writer per thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/detail/short_copy.hpp"
#include "records/json/value.hpp"

namespace vek::json {

// How doubles outside the plain range write their exponent: agent-side records write `1e16`,
// model and inference records `1e+16`. Everything else is the same.
enum class NumberStyle : uint8_t { agent, model };

// A key in its written form `,"key":` (a comma, the escaped key, a colon), for
// `Writer::formed_key`: record keys, escaped once; or with the text of a value that never
// changes after it (an enumeration's name), a whole member for `Writer::formed_member`. A short
// form is held in a fixed buffer with room after it, so the writer copies it in a fixed number
// of moves.
class FormedKey {
 public:
  explicit FormedKey(std::string_view key, std::string_view value_text = {});
  std::string_view text() const { return size_ <= kShort ? std::string_view(short_.data(), size_) : long_; }

 private:
  friend class Writer;
  static constexpr size_t kShort = 32;
  // One more than kShort: the form without its comma is copied from the second byte.
  std::array<char, kShort + 1> short_{};
  size_t size_;
  size_t key_size_;  // of the key's form, without the value text
  std::string long_;  // a form longer than kShort
};

class Writer {
 public:
  explicit Writer(std::string& out, NumberStyle style = NumberStyle::agent, bool pretty = false)
      : out_(out), style_(style), pretty_(pretty) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // shortest exact form; non-finite as null
  void f32(float v);   // the shortest form that reads back as the same 32-bit value
  void number(const Number& n);
  void string(std::string_view s);
  void value(const Value& v);
  // Appends already-formed JSON text as one value.
  void raw(std::string_view json_text);
  // One value's text of at most `max_size` bytes, written in place by `fill(char* at)`, which
  // returns its length: a formatter's text without a copy.
  template <class Fill>
  void formatted(size_t max_size, Fill&& fill);

  void begin_object();
  void key(std::string_view k);
  // A key in its written form (see FormedKey); its value follows.
  void formed_key(const FormedKey& k);
  // A key and its value in their written form (see FormedKey).
  void formed_member(const FormedKey& m);
  void end_object();
  void begin_array();
  void end_array();

  NumberStyle style() const { return style_; }
  bool pretty() const { return pretty_; }
  // The text written so far; complete once each top-level value is.
  std::string& out();

 private:
  void before_value();
  void end_value();
  void newline_indent(size_t depth);
  void open(char bracket);
  void close(char bracket);
  void push_deep();
  bool pop_deep();
  void put_formed(const FormedKey& k);
  void pretty_key(std::string_view text);
  void any_key(std::string_view k);
  void put_long_string(std::string_view s);
  void scalar(const Value& v);
  void tree(const Value& v);
  // Room for `n` more bytes at `pos_`; where they go.
  char* room(size_t n);
  void grow(size_t n);
  void put(char c);
  void put(std::string_view s);
  void put_string(std::string_view s);  // quoted and escaped
  void put_u64(uint64_t v);
  // Cuts `out_` to the text written.
  void finish();

  std::string& out_;
  NumberStyle style_;
  bool pretty_;
  bool after_key_ = false;
  // Whether the innermost open array or object has items yet; those of the enclosing ones are
  // kept in `outer_`, inline for usual depths and on the heap beyond.
  bool has_items_ = false;
  size_t depth_ = 0;
  static constexpr size_t kInlineDepth = 32;
  std::array<bool, kInlineDepth> outer_;
  std::vector<bool> deep_outer_;
  // While a value is being written `out_` is as long as its capacity and the text ends at
  // `pos_`; both are null while `out_` holds exactly the text.
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

// Text of a double in the given style ("3.0", "0.25", "1e16" or "1e+16"); "null" when not finite.
std::string format_f64(double v, NumberStyle style = NumberStyle::agent);
void append_f64(std::string& out, double v, NumberStyle style);
void append_f32(std::string& out, float v, NumberStyle style);
void append_escaped(std::string& out, std::string_view s);  // with the quotes

std::string to_text(const Value& v, NumberStyle style = NumberStyle::agent);
std::string to_pretty(const Value& v, NumberStyle style = NumberStyle::agent);

// The steps every record field takes, inline so a field costs a few stores; the rare cases (a
// full buffer, pretty layout, escapes, deep nesting) go out of line.

[[gnu::always_inline]] inline char* Writer::room(size_t n) {
  if (static_cast<size_t>(end_ - pos_) < n) [[unlikely]]
    grow(n);
  return pos_;
}

[[gnu::always_inline]] inline void Writer::put(char c) {
  char* o = room(1);
  *o = c;
  pos_ = o + 1;
}

[[gnu::always_inline]] inline void Writer::put(std::string_view s) {
  char* o = room(s.size());
  copy_bytes(o, s.data(), s.size());
  pos_ = o + s.size();
}

[[gnu::always_inline]] inline void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (has_items_) put(',');
  has_items_ = true;
  if (pretty_) [[unlikely]]
    newline_indent(depth_);
}

[[gnu::always_inline]] inline void Writer::end_value() {
  if (depth_ == 0) finish();
}

[[gnu::always_inline]] inline void Writer::open(char bracket) {
  before_value();
  put(bracket);
  if (depth_ < kInlineDepth) [[likely]] {
    outer_[depth_] = has_items_;
  } else {
    push_deep();
  }
  ++depth_;
  has_items_ = false;
}

[[gnu::always_inline]] inline void Writer::close(char bracket) {
  const bool had = has_items_;
  --depth_;
  has_items_ = depth_ < kInlineDepth ? outer_[depth_] : pop_deep();
  if (pretty_ && had) [[unlikely]]
    newline_indent(depth_);
  put(bracket);
  end_value();
}

inline void Writer::begin_object() { open('{'); }
inline void Writer::end_object() { close('}'); }
inline void Writer::begin_array() { open('['); }
inline void Writer::end_array() { close(']'); }

[[gnu::always_inline]] inline void Writer::string(std::string_view s) {
  before_value();
  put_string(s);
  end_value();
}

inline void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: u64(n.u); break;
    case Number::Kind::signed_int: i64(n.i); break;
    case Number::Kind::floating: f64(n.d); break;
  }
}

inline void Writer::value(const Value& v) {
  if (v.is_array() || v.is_object()) {
    tree(v);
  } else {
    scalar(v);
  }
}

[[gnu::always_inline]] inline void Writer::raw(std::string_view json_text) {
  before_value();
  put(json_text);
  end_value();
}

template <class Fill>
[[gnu::always_inline]] inline void Writer::formatted(size_t max_size, Fill&& fill) {
  before_value();
  char* o = room(max_size);
  pos_ = o + fill(o);
  end_value();
}

[[gnu::always_inline]] inline void Writer::put_formed(const FormedKey& k) {
  const size_t skip = !has_items_;  // no comma before the first
  char* o = pos_;
  if (!pretty_ && k.size_ <= FormedKey::kShort && static_cast<size_t>(end_ - o) >= FormedKey::kShort) [[likely]] {
    std::memcpy(o, k.short_.data() + skip, FormedKey::kShort);
    pos_ = o + k.size_ - skip;
  } else if (pretty_) {
    const std::string_view text = k.text();
    pretty_key(text.substr(0, k.key_size_));
    put(text.substr(k.key_size_));
  } else {
    put(k.text().substr(skip));
  }
  has_items_ = true;
}

[[gnu::always_inline]] inline void Writer::formed_key(const FormedKey& k) {
  put_formed(k);
  after_key_ = true;
}

[[gnu::always_inline]] inline void Writer::formed_member(const FormedKey& m) { put_formed(m); }

}  // namespace vek::json
