// The free-form JSON value: null, boolean, number (unsigned, negative signed or double, kept
// apart so 1 and 1.0 differ), string, array, and object with keys in ascending byte order.
// A plain value type: copies are deep, and distinct values may be used from any threads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vek::json {

class Value;
using Array = std::vector<Value>;

// The byte-wise order of std::string's comparison (unsigned bytes, then length), taking any
// string-like key. Objects compare their short keys often; this does it in registers, eight
// bytes at a time, where the library's comparison calls out for every pair.
struct KeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = std::byteswap(x);
          y = std::byteswap(y);
        }
        return x < y;
      }
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
};

// Keys unique and ordered byte-wise; storing a present key replaces its value.
using Object = std::map<std::string, Value, KeyOrder>;

// A JSON number as read: which of the three kinds it is matters for equality and messages.
struct Number {
  enum class Kind : uint8_t { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  union {
    uint64_t u;
    int64_t i;
    double d;
  };
  Number() : u(0) {}
  static Number from_u64(uint64_t v) {
    Number n;
    n.kind = Kind::unsigned_int;
    n.u = v;
    return n;
  }
  // Non-negative values become unsigned, as a reader would give them.
  static Number from_i64(int64_t v) {
    if (v >= 0) return from_u64(static_cast<uint64_t>(v));
    Number n;
    n.kind = Kind::signed_int;
    n.i = v;
    return n;
  }
  static Number from_f64(double v) {
    Number n;
    n.kind = Kind::floating;
    n.d = v;
    return n;
  }
  double as_f64() const {
    switch (kind) {
      case Kind::unsigned_int: return static_cast<double>(u);
      case Kind::signed_int: return static_cast<double>(i);
      case Kind::floating: return d;
    }
    return 0;
  }
  bool operator==(const Number& o) const;
};

class Value {
 public:
  enum class Kind : uint8_t { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(Number::from_i64(v)) {}
  Value(long v) : data_(Number::from_i64(v)) {}
  Value(long long v) : data_(Number::from_i64(v)) {}
  Value(unsigned v) : data_(Number::from_u64(v)) {}
  Value(unsigned long v) : data_(Number::from_u64(v)) {}
  Value(unsigned long long v) : data_(Number::from_u64(v)) {}
  Value(double v) : data_(Number::from_f64(v)) {}
  Value(Number n) : data_(n) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object(std::initializer_list<std::pair<const std::string, Value>> items = {}) {
    return Value(Object(items));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_u64() const { return is_number() && number().kind == Number::Kind::unsigned_int; }
  bool is_i64() const {
    return is_number() && (number().kind == Number::Kind::signed_int || (is_u64() && number().u <= INT64_MAX));
  }
  bool is_f64() const { return is_number() && number().kind == Number::Kind::floating; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& number() const { return std::get<Number>(data_); }
  uint64_t as_u64() const { return number().u; }
  int64_t as_i64() const { return number().kind == Number::Kind::signed_int ? number().i : static_cast<int64_t>(number().u); }
  double as_f64() const { return number().as_f64(); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Replace what this holds with a number or a text built in place: readers fill values this
  // way without a temporary value to move from.
  void set_number(Number n) { data_.emplace<Number>(n); }
  void set_string(std::string_view s) { data_.emplace<std::string>(std::string(s)); }
  void set_string(std::string&& s) { data_.emplace<std::string>(std::move(s)); }

  // Member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Member access that makes this an object (from null) and inserts null when absent.
  Value& operator[](std::string_view key);

  bool operator==(const Value& o) const { return data_ == o.data_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

}  // namespace vek::json
