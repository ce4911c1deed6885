// The JSON layer's entry points: reading text or values into typed records, and writing them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/json/codec.hpp"
#include "records/json/detail/value_form.hpp"
#include "records/json/read.hpp"
#include "records/json/value.hpp"
#include "records/json/write.hpp"
#include "vek-base/error.hpp"

namespace vek::json {

// Reads a whole document as T; the error's text carries " at line {} column {}". `style` lays out
// doubles quoted in messages the way the record family writes them.
template <class T>
std::expected<T, ReadError> read_text(std::string_view text, NumberStyle style = NumberStyle::agent) {
  TextReader r(text);
  r.set_number_style(style);
  T out{};
  if (!read_into_made(r, out) || !r.end_document()) {
    r.fix_position();
    return std::unexpected(r.take_error());
  }
  return out;
}

// Reads T from a value already held; messages carry no position.
template <class T>
std::expected<T, ReadError> read_value(Value v, NumberStyle style = NumberStyle::agent) {
  NodeReader r(NodeReader::Mode::value, style);
  Content c = to_content(std::move(v));
  T out{};
  if (!Codec<T>::read(r, c, out)) return std::unexpected(std::move(*r.err));
  return out;
}

// The same, as the system's error value (kind `value`, the message with its position).
template <class T>
Result<T> from_text(std::string_view text, NumberStyle style = NumberStyle::agent) {
  auto r = read_text<T>(text, style);
  if (!r) return std::unexpected(Error(r.error().text(), ErrorKind::value));
  return std::move(*r);
}
template <class T>
Result<T> from_value(Value v, NumberStyle style = NumberStyle::agent) {
  auto r = read_value<T>(std::move(v), style);
  if (!r) return std::unexpected(Error(r.error().text(), ErrorKind::value));
  return std::move(*r);
}

// A free-form document; a repeated key keeps its last value.
inline Result<Value> parse(std::string_view text) {
  ReadError e;
  auto v = parse_text(text, &e);
  if (!v) return std::unexpected(Error(e.text(), ErrorKind::value));
  return std::move(*v);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Compact text with members in declaration order.
template <class T>
std::string to_text(const T& v, NumberStyle style = NumberStyle::agent) {
  std::string s;
  Writer w(s, style);
  Codec<T>::write(w, v);
  return s;
}

template <class T>
std::string to_pretty(const T& v, NumberStyle style = NumberStyle::agent) {
  std::string s;
  Writer w(s, style, true);
  Codec<T>::write(w, v);
  return s;
}

// The record as a free-form value, built member by member: its members are thereafter sorted by
// key, and it equals what reading `to_text(v)` would give.
template <class T>
Value to_value(const T& v) {
  return value_of(v);
}

}  // namespace vek::json
