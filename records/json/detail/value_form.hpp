// A typed value turned straight into a free-form value, member by member from its declaration,
// without writing text and reading it back. The result equals what reading the compact text of
// the value would give: objects ordered by key, numbers of the same kind, non-finite doubles null.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/json/codec.hpp"

namespace vek::json {

template <class T>
Value value_of(const T& v);

template <class M>
inline constexpr bool is_vector_v = false;
template <class M, class A>
inline constexpr bool is_vector_v<std::vector<M, A>> = true;

template <class M>
concept StringKeyedMap = requires { typename M::mapped_type; } && std::is_same_v<typename M::key_type, std::string>;

// Inserts each field of a record (its declared order; byte order once in the object), leaving
// out the fields the declaration skips when empty.
template <class T>
void add_record_fields(Object& obj, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if ((f.flags & kSkipIfEmpty) && f.empty(v.*(f.ptr))) return;
              obj.insert_or_assign(std::string(f.key), value_of(v.*(f.ptr)));
            }(),
            ...);
      },
      Record<T>::fields());
}

template <class T>
Value value_of(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      return Value(Number::from_u64(v));
    } else {
      return Value(Number::from_i64(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = static_cast<double>(v);
    return std::isfinite(d) ? Value(d) : Value();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return Value(format_rfc3339(v));
  } else if constexpr (std::is_same_v<T, CalendarDate>) {
    return Value(format_ymd(v));
  } else if constexpr (std::is_same_v<T, Unit>) {
    return Value();
  } else if constexpr (is_optional_v<T>) {
    return v ? value_of(*v) : Value();
  } else if constexpr (is_vector_v<T>) {
    Array a;
    a.reserve(v.size());
    for (const auto& x : v) a.push_back(value_of(x));
    return Value(std::move(a));
  } else if constexpr (StringKeyedMap<T>) {
    Object o;
    for (const auto& [k, x] : v) o.insert_or_assign(k, value_of(x));
    return Value(std::move(o));
  } else if constexpr (is_record<T>) {
    Object o;
    add_record_fields(o, v);
    return Value(std::move(o));
  } else if constexpr (is_enum<T>) {
    return Value(std::string(Enum<T>::names[static_cast<size_t>(v)]));
  } else if constexpr (is_tagged<T>) {
    const auto& var = Tagged<T>::variant(v);
    Object o;
    std::visit([&](const auto& k) { add_record_fields(o, k); }, var);
    o.insert_or_assign(std::string(Tagged<T>::tag), Value(std::string(Tagged<T>::kinds[var.index()].json)));
    return Value(std::move(o));
  } else if constexpr (is_external<T>) {
    const auto& var = External<T>::variant(v);
    std::string name(External<T>::names[var.index()]);
    return std::visit(
        [&](const auto& k) -> Value {
          if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Unit>) {
            return Value(std::move(name));
          } else {
            Object o;
            o.emplace(std::move(name), value_of(k));
            return Value(std::move(o));
          }
        },
        var);
  } else {
    // A type with a hand-written codec: through its text.
    std::string text;
    Writer w(text);
    Codec<T>::write(w, v);
    auto parsed = parse_text(text, nullptr);
    return parsed ? std::move(*parsed) : Value();
  }
}

}  // namespace vek::json
