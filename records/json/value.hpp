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
#include <type_traits>
#include <utility>
#include <variant>  // std::bad_variant_access, thrown for a value of another kind
#include <vector>

#include "vek-base/recycling_allocator.hpp"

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

// Keys unique and ordered byte-wise; storing a present key replaces its value. Its nodes are
// recycled per thread: objects are made and freed by the thousand.
using Object = std::map<std::string, Value, KeyOrder, RecyclingAllocator<std::pair<const std::string, Value>>>;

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

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  Value(int v) noexcept : Value(Number::from_i64(v)) {}
  Value(long v) noexcept : Value(Number::from_i64(v)) {}
  Value(long long v) noexcept : Value(Number::from_i64(v)) {}
  Value(unsigned v) noexcept : Value(Number::from_u64(v)) {}
  Value(unsigned long v) noexcept : Value(Number::from_u64(v)) {}
  Value(unsigned long long v) noexcept : Value(Number::from_u64(v)) {}
  Value(double v) noexcept : Value(Number::from_f64(v)) {}
  Value(Number n) noexcept : kind_(Kind::number), n_(n) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s) noexcept : kind_(Kind::string), s_(std::move(s)) {}
  Value(Array a) noexcept : kind_(Kind::array), a_(std::move(a)) {}
  Value(Object o) noexcept : kind_(Kind::object), o_(std::move(o)) {}

  Value(const Value& o) { construct_from(o); }
  Value(Value&& o) noexcept { construct_from(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      if (both_scalar(o)) {
        copy_scalar(o);
      } else if (kind_ == Kind::string && o.kind_ == Kind::string) {
        s_ = o.s_;  // keeps this text's room
      } else {
        // Through a copy: `o` may lie inside this value.
        Value copy(o);
        destroy();
        construct_from(std::move(copy));
      }
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      if (both_scalar(o)) {
        copy_scalar(o);
      } else if (kind_ == Kind::string && o.kind_ == Kind::string) {
        s_ = std::move(o.s_);
      } else {
        // Out of `o` first: it may lie inside this value.
        Value taken(std::move(o));
        destroy();
        construct_from(std::move(taken));
      }
    }
    return *this;
  }
  ~Value() { destroy(); }

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object(std::initializer_list<std::pair<const std::string, Value>> items = {}) {
    return Value(Object(items));
  }

  Kind kind() const { return kind_; }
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

  // Each accessor needs its kind and throws std::bad_variant_access otherwise.
  bool as_bool() const { return need(Kind::boolean).b_; }
  const Number& number() const { return need(Kind::number).n_; }
  uint64_t as_u64() const { return number().u; }
  int64_t as_i64() const { return number().kind == Number::Kind::signed_int ? number().i : static_cast<int64_t>(number().u); }
  double as_f64() const { return number().as_f64(); }
  const std::string& as_string() const { return need(Kind::string).s_; }
  std::string& as_string() { return need(Kind::string).s_; }
  const Array& as_array() const { return need(Kind::array).a_; }
  Array& as_array() { return need(Kind::array).a_; }
  const Object& as_object() const { return need(Kind::object).o_; }
  Object& as_object() { return need(Kind::object).o_; }

  // Replace what this holds with a number or a text built in place: readers fill values this
  // way without a temporary value to move from.
  void set_number(Number n) {
    destroy();
    kind_ = Kind::number;
    n_ = n;
  }
  void set_string(std::string_view s) {
    if (kind_ == Kind::string) {
      s_.assign(s);
      return;
    }
    destroy();
    ::new (&s_) std::string(s);
    kind_ = Kind::string;
  }
  void set_string(std::string&& s) {
    if (kind_ == Kind::string) {
      s_ = std::move(s);
      return;
    }
    destroy();
    ::new (&s_) std::string(std::move(s));
    kind_ = Kind::string;
  }

  // Member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Member access that makes this an object (from null) and inserts null when absent.
  Value& operator[](std::string_view key);

  bool operator==(const Value& o) const;

 private:
  // A tagged union rather than std::variant: copying, moving and destroying the scalar kinds,
  // which most values are, is then a test of the tag, with no call through a table.
  bool both_scalar(const Value& o) const { return kind_ <= Kind::number && o.kind_ <= Kind::number; }
  void copy_scalar(const Value& o) noexcept {
    kind_ = o.kind_;
    if (kind_ == Kind::boolean) b_ = o.b_;
    if (kind_ == Kind::number) n_ = o.n_;
  }
  // Into a value with nothing constructed.
  template <class V>
  void construct_from(V&& o) {
    using Member = std::conditional_t<std::is_lvalue_reference_v<V>, const Value&, Value&&>;
    switch (o.kind_) {
      case Kind::null: break;
      case Kind::boolean: b_ = o.b_; break;
      case Kind::number: n_ = o.n_; break;
      case Kind::string: ::new (&s_) std::string(static_cast<Member>(o).s_); break;
      case Kind::array: ::new (&a_) Array(static_cast<Member>(o).a_); break;
      case Kind::object: ::new (&o_) Object(static_cast<Member>(o).o_); break;
    }
    kind_ = o.kind_;
  }
  // Leaves nothing constructed (kind null). The scalar kinds own nothing: only a test here.
  [[gnu::always_inline]] void destroy() noexcept {
    if (kind_ > Kind::number) destroy_owned();
    kind_ = Kind::null;
  }
  void destroy_owned() noexcept {
    switch (kind_) {
      case Kind::string: s_.~basic_string(); break;
      case Kind::array: a_.~Array(); break;
      case Kind::object: o_.~Object(); break;
      default: break;
    }
  }
  const Value& need(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
    return *this;
  }
  Value& need(Kind k) {
    if (kind_ != k) throw std::bad_variant_access();
    return *this;
  }

  Kind kind_ = Kind::null;
  union {
    bool b_;
    Number n_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

}  // namespace vek::json
