// Number equality and object member access.
#include "records/json/value.hpp"

namespace vek::json {

bool Number::operator==(const Number& o) const {
  // Checked first, because the kind says which union member may be read.
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::unsigned_int: return u == o.u;
    case Kind::signed_int: return i == o.i;
    // A NaN is unequal even to itself, and 0.0 equals -0.0.
    case Kind::floating: return d == o.d;
  }
  return false;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return b_ == o.b_;
    case Kind::number: return n_ == o.n_;
    case Kind::string: return s_ == o.s_;
    // Elements compare through this same operator, so recursion goes as deep as the nesting.
    case Kind::array: return a_ == o.a_;
    case Kind::object: return o_ == o.o_;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  // KeyOrder is transparent, so the view is looked up without building a std::string.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& obj = as_object();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Value(Object{});
  // Throws std::bad_variant_access for a boolean, number, string or array, leaving it unchanged.
  auto& obj = as_object();
  auto it = obj.find(key);
  // Map nodes stay put, so references returned earlier survive this insertion.
  if (it == obj.end()) it = obj.emplace(std::string(key), Value()).first;
  return it->second;
}

}  // namespace vek::json
