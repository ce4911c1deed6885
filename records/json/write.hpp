// The JSON writer: compact or pretty text appended to one growing buffer, with the number layout
// of the two record families. The text reaches the buffer in pieces and is all there once each
// top-level value is complete (and when the writer ends). Not thread-safe; use one writer per
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace vek::json {

// How doubles outside the plain range write their exponent: agent-side records write `1e16`,
// model and inference records `1e+16`. Everything else is the same.
enum class NumberStyle : uint8_t { agent, model };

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

  void begin_object();
  void key(std::string_view k);
  // A key in its written form `,"key":` (see `formed_key`): record keys, escaped once.
  void formed_key(std::string_view text);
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
  void put(char c);
  void put(std::string_view s);
  void put_long(std::string_view s);
  void put_string(std::string_view s);  // quoted and escaped
  void put_u64(uint64_t v);
  void flush();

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
  // Text gathers here and goes to `out_` when this is full and when a top-level value ends, so
  // a small piece costs a copy rather than a string append.
  static constexpr size_t kStageSize = 512;
  size_t staged_ = 0;
  char stage_[kStageSize];
};

// The written form of a key for `Writer::formed_key`: a comma, the escaped key, a colon.
std::string formed_key(std::string_view k);

// Text of a double in the given style ("3.0", "0.25", "1e16" or "1e+16"); "null" when not finite.
std::string format_f64(double v, NumberStyle style = NumberStyle::agent);
void append_f64(std::string& out, double v, NumberStyle style);
void append_f32(std::string& out, float v, NumberStyle style);
void append_escaped(std::string& out, std::string_view s);  // with the quotes

std::string to_text(const Value& v, NumberStyle style = NumberStyle::agent);
std::string to_pretty(const Value& v, NumberStyle style = NumberStyle::agent);

}  // namespace vek::json
