// Reading and writing typed values: scalars, lists, maps, optionals, and the three record shapes
// declared once per type (named-field records, name enumerations, tagged families). A type gets
// its JSON form by specialising `Record<T>`, `Enum<E>`, `Tagged<F>` or `External<F>`; everything
// here is a pure function of its input and safe from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "records/json/detail/name_table.hpp"
#include "records/json/read.hpp"
#include "records/json/value.hpp"
#include "records/json/write.hpp"
#include "vek-base/time.hpp"

namespace vek::json {

// Reads from a value already held (`value` mode) or from what a tagged record set aside in its
// first pass (`content` mode); the two differ in a few messages. Errors carry no position.
class NodeReader {
 public:
  // The mode matters in three places: the message for a record array that is too long, an empty
  // object as the content of an enumeration name, and an integer used as a tag. The last two are
  // accepted in `content` mode alone.
  enum class Mode { value, content };
  explicit NodeReader(Mode m, NumberStyle s = NumberStyle::agent) : mode(m), style(s) {}
  Mode mode;
  NumberStyle style;  // the layout of doubles found in messages
  std::optional<ReadError> err;
  // Keeps the first error and drops later ones, so the innermost cause survives while callers
  // unwind. It returns false in either case, which lets a reader write `return r.fail(...)`.
  bool fail(std::string msg) {
    if (!err) err = ReadError{std::move(msg)};
    return false;
  }
  bool invalid_type(const Content& c, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(c, style), expected));
  }
  // For content of an acceptable kind whose value does not fit, such as an object with two keys
  // where one is allowed; a wrong kind goes through `invalid_type`.
  bool invalid_value(std::string found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected));
  }
};

// ---- declarations a type provides ----

template <class T>
struct Record;  // static constexpr std::string_view name; static auto fields(); [deny_unknown]
// The enumerators must run 0, 1, 2 and so on in the order of `names`: readers cast the index of a
// name to `E`, and writers index `names` by the enumerator without a bounds check.
template <class E>
struct Enum;  // static constexpr std::array<std::string_view, N> names;
// The order of `kinds` must match the order of the variant's alternatives, since one index serves
// both. `variant` is also called with a const family when writing, so it has to accept that too.
template <class F>
struct Tagged;  // name, tag, kinds (json name + type name), variant(F&)
// As with tagged families, the position of a name is the index of its variant alternative, so a
// new kind must be inserted at the same place in both.
template <class F>
struct External;  // name, names, variant(F&); unit kinds hold `Unit`

struct Unit {
  // Two units are equal by definition, which lets a variant that holds one be compared.
  bool operator==(const Unit&) const = default;
};

// The two names are kept apart because one is part of the data format and the other appears in
// error messages; changing `type` does not change what is read or written.
struct KindName {
  std::string_view json;  // the tag value
  std::string_view type;  // the name used in messages ("Navigate" in "struct variant BrowseOp::Navigate")
};

// Declared without a body, so a type that has no JSON form fails to compile. The second parameter
// lets the families below select themselves with `enable_if`.
template <class T, class = void>
struct Codec;

// A type counts as a record once `Record<T>::name` is well formed; the three tests below work
// alike. A type should satisfy just one of them, since two would make the choice of `Codec`
// ambiguous. The specialisation must be visible before the first use of the type's codec.
template <class T, class = void>
inline constexpr bool is_record = false;
template <class T>
inline constexpr bool is_record<T, std::void_t<decltype(Record<T>::name)>> = true;
template <class T, class = void>
inline constexpr bool is_enum = false;
template <class T>
inline constexpr bool is_enum<T, std::void_t<decltype(Enum<T>::names)>> = true;
template <class T, class = void>
inline constexpr bool is_tagged = false;
template <class T>
inline constexpr bool is_tagged<T, std::void_t<decltype(Tagged<T>::tag)>> = true;
template <class T, class = void>
inline constexpr bool is_external = false;
template <class T>
inline constexpr bool is_external<T, std::void_t<decltype(External<T>::names)>> = true;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
template <class Names>
std::string one_of(const Names& names) {
  std::string out;
  // One name gives just that name in backquotes, and no names give an empty text, so callers
  // handle the empty case themselves. Two names use "or"; three or more are introduced by "one
  // of".
  size_t n = std::size(names);
  if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (n > 2) out = "one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
template <class Names>
std::string unknown_variant(std::string_view found, const Names& names) {
  if (std::size(names) == 0) return fmt::format("unknown variant `{}`, there are no variants", found);
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(names));
}

// ---- fields of named records ----

enum FieldFlags : uint8_t {
  // Zero means that no flag is set. A field with an optional member is not required either, even
  // without `kDefault`; see `is_required`.
  kRequired = 0,
  kDefault = 1,        // absent (and left off the end of an array) takes the default
  kSkipIfEmpty = 2,    // not written when `empty` says so
};

// Describes one member of a record. The modifiers below return a changed copy, so a declaration
// can chain them in a constant expression. Their order does not matter except where two set the
// same property, in which case the last one wins.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*ptr;
  uint8_t flags = kRequired;
  // Null together with `kDefault` means the value-initialised state. A function here is called
  // again each time the field is filled, so it may return a different value each time.
  M (*make_default)() = nullptr;
  bool (*empty)(const M&) = nullptr;
  // A second key accepted when reading; writing uses `key`. Both lead to the same field, so an
  // input that has both is refused as a duplicate.
  std::string_view alias{};
  std::string_view expect{};  // overrides the expectation text of an integer field ("usize")

  constexpr Field with_default(M (*f)()) const {
    Field r = *this;
    r.flags |= kDefault;
    r.make_default = f;
    return r;
  }
  // The member's value-initialised state is the default.
  constexpr Field defaulted() const {
    Field r = *this;
    r.flags |= kDefault;
    // Clears a maker set by an earlier `with_default`, which would otherwise still take precedence
    // when the field is filled.
    r.make_default = nullptr;
    return r;
  }
  constexpr Field skip_if(bool (*f)(const M&)) const {
    Field r = *this;
    r.flags |= kSkipIfEmpty;
    r.empty = f;
    return r;
  }
  // Left out of the written form when it holds nothing (absent optional, empty list/map/text).
  constexpr Field skip_if_empty() const;
  constexpr Field also(std::string_view other_key) const {
    Field r = *this;
    r.alias = other_key;
    return r;
  }
  constexpr Field expecting(std::string_view e) const {
    Field r = *this;
    r.expect = e;
    return r;
  }
  bool has_default() const { return flags & kDefault; }
};

// An optional is judged by whether it holds a value, not by what it holds: an optional with an
// empty string is not empty and is written. A type with neither test, such as a number or a flag,
// never counts as empty, so zero and false are written.
template <class M>
bool is_empty_value(const M& m) {
  if constexpr (requires { m.has_value(); }) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// Defined outside the class because it needs `is_empty_value`, which is declared after `Field`.
// Writers recognise this exact function pointer and then call the test directly.
template <class C, class M>
constexpr Field<C, M> Field<C, M>::skip_if_empty() const {
  return skip_if(&is_empty_value<M>);
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*ptr) {
  return Field<C, M>{key, ptr};
}

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

// Marks the types for which `clear()` gives a state equal to a newly made one. Other types are
// reset by assigning a new value, so leaving a container out costs speed, not correctness.
template <class M>
inline constexpr bool is_std_container_v = false;
template <class C, class Tr, class A>
inline constexpr bool is_std_container_v<std::basic_string<C, Tr, A>> = true;
template <class E, class A>
inline constexpr bool is_std_container_v<std::vector<E, A>> = true;
template <class K, class V, class Cmp, class A>
inline constexpr bool is_std_container_v<std::map<K, V, Cmp, A>> = true;
template <class K, class V, class H, class Eq, class A>
inline constexpr bool is_std_container_v<std::unordered_map<K, V, H, Eq, A>> = true;

// Makes `m` equal its value-initialised state; containers are cleared in place instead of
// building an empty one to move in.
template <class M>
void reset_to_empty(M& m) {
  if constexpr (is_optional_v<M>) {
    m.reset();
  } else if constexpr (is_std_container_v<M>) {
    // Clearing in place lets a string or vector keep its storage for the next read, and the check
    // avoids a call for the usual empty case.
    if (!m.empty()) m.clear();
  } else {
    m = M{};
  }
}

// Whether `m` is in the state reset_to_empty leaves it in.
template <class M>
bool is_reset(const M& m) {
  if constexpr (is_optional_v<M>) {
    return !m.has_value();
  } else if constexpr (is_std_container_v<M>) {
    return m.empty();
  } else if constexpr (std::equality_comparable<M>) {
    // Compares with a new value, so it costs a construction. It runs while a record's layout is
    // being built, not for each record read.
    return m == M{};
  } else {
    return false;  // not known: taken as not reset
  }
}

// ---- scalar codecs ----

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      // The opening quote is consumed first because `parse_string` starts inside the string. The
      // other scalar readers follow the same pattern: peek at the first character, choose by it,
      // and consume only when it fits.
      r.eat();
      if (!r.parse_string(out)) return false;
      return true;
    }
    // The end of the input gets its own message; without this test it would be reported as a value
    // of the wrong type.
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type("a string");
  }
  static bool read(NodeReader& r, Content& c, std::string& out, std::string_view = {}) {
    if (c.kind != Value::Kind::string) return r.invalid_type(c, "a string");
    // Moves the text out, so a content can be read once. Readers of nested values rely on the same
    // rule.
    out = std::move(c.s);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      // The first letter is already consumed, so only the rest of the word is matched.
      if (!r.parse_ident("rue")) return false;
      out = true;
      return true;
    }
    if (c == 'f') {
      r.eat();
      if (!r.parse_ident("alse")) return false;
      out = false;
      return true;
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type("a boolean");
  }
  static bool read(NodeReader& r, Content& c, bool& out, std::string_view = {}) {
    if (c.kind != Value::Kind::boolean) return r.invalid_type(c, "a boolean");
    out = c.b;
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// The name used in messages when a field sets no text of its own. A field declared with
// `expecting("usize")` says "expected usize" although its member is a fixed-width integer.
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

// Checks a number against an integer type: the messages for a float, a negative or too large one.
template <class I>
std::optional<std::string> integer_from(const Number& n, I& out, std::string_view exp,
                                        NumberStyle style = NumberStyle::agent) {
  using L = std::numeric_limits<I>;
  // Returns nothing on success and the message on failure, and `out` is written on success alone.
  // Position is left to the caller, since one of the two readers has none.
  switch (n.kind) {
    case Number::Kind::floating:
      // A number in floating form is refused even when it is whole: `100.0` and `1e3` are type
      // errors for an integer field, not rounded or converted.
      return fmt::format("invalid type: {}, expected {}", describe_number(n, style), exp);
    case Number::Kind::unsigned_int:
      // The comparison is made in 64 bits before the cast, so nothing is cut off: 256 for an 8-bit
      // unsigned field exceeds 255 and is refused instead of becoming 0.
      if (n.u > static_cast<uint64_t>(L::max()))
        return fmt::format("invalid value: {}, expected {}", describe_number(n, style), exp);
      out = static_cast<I>(n.u);
      return std::nullopt;
    case Number::Kind::signed_int:
      // A signed number never fits an unsigned type: `-1` gives "invalid value: integer `-1`", a
      // value error, while a float gives a type error.
      if constexpr (std::is_unsigned_v<I>) {
        return fmt::format("invalid value: {}, expected {}", describe_number(n, style), exp);
      } else {
        // The lower bound is compared in 64 bits as well: -129 for an 8-bit signed field is below
        // -128 and is refused.
        if (n.i < static_cast<int64_t>(L::min()))
          return fmt::format("invalid value: {}, expected {}", describe_number(n, style), exp);
        out = static_cast<I>(n.i);
        return std::nullopt;
      }
  }
  return std::nullopt;
}

// `bool` is an integral type in C++, so it has to be excluded here or it would match this codec's
// condition and accept numbers in its general form.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(TextReader& r, I& out, std::string_view exp = {}) {
    if (exp.empty()) exp = int_name<I>();
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      // The number is fully parsed before its range is checked, so a malformed number is reported
      // as such and not as one that does not fit.
      if (auto msg = integer_from(n, out, exp, r.number_style())) {
        r.custom(std::move(*msg));
        r.fix_position();
        return false;
      }
      return true;
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type(exp);
  }
  static bool read(NodeReader& r, Content& c, I& out, std::string_view exp = {}) {
    if (exp.empty()) exp = int_name<I>();
    if (c.kind != Value::Kind::number) return r.invalid_type(c, exp);
    if (auto msg = integer_from(c.n, out, exp, r.style)) return r.fail(std::move(*msg));
    return true;
  }
  static void write(Writer& w, I v) {
    // Each width goes through one of two 64-bit writers; the signedness has to be chosen here, or
    // a negative number would be written as a huge one.
    if constexpr (std::is_unsigned_v<I>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
  static bool read(TextReader& r, F& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      // Integers are accepted too, so `1` reads as 1.0. For a `float` the cast rounds to 32 bits.
      out = static_cast<F>(n.as_f64());
      return true;
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type(name);
  }
  static bool read(NodeReader& r, Content& c, F& out, std::string_view = {}) {
    if (c.kind != Value::Kind::number) return r.invalid_type(c, name);
    out = static_cast<F>(c.n.as_f64());
    return true;
  }
  // A float is written with the digits of its exact widened value: 0.1f comes out as
  // 0.10000000149011612, not 0.1.
  static void write(Writer& w, F v) { w.f64(static_cast<double>(v)); }
};

// A value written as text in a fixed form: read through `Parse`, whose error message is the
// reader's, and written through `Format`.
template <class T, auto Parse, auto Format, const std::string_view& Expect>
struct FormattedTextCodec {
  static bool read(TextReader& r, T& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string s;
      if (!r.parse_string(s)) return false;
      // The text is decoded first and parsed second, so escapes in the string are resolved before
      // `Parse` sees it. `out` is assigned only after both have succeeded.
      auto v = Parse(s);
      if (!v) {
        r.custom(v.error().message);
        r.fix_position();
        return false;
      }
      out = *v;
      return true;
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type(Expect);
  }
  static bool read(NodeReader& r, Content& c, T& out, std::string_view = {}) {
    if (c.kind != Value::Kind::string) return r.invalid_type(c, Expect);
    auto v = Parse(c.s);
    if (!v) return r.fail(v.error().message);
    out = *v;
    return true;
  }
  static void write(Writer& w, const T& v) { w.string(Format(v)); }
};

// These two are passed to the codec as template arguments by reference, so they must be objects
// with static storage and cannot be replaced by literals at the place of use.
inline constexpr std::string_view kTimestampExpect = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kDateExpect = "a formatted date string";

template <>
struct Codec<Timestamp> : FormattedTextCodec<Timestamp, &parse_rfc3339, &format_rfc3339, kTimestampExpect> {
  // Formatted in place, not in a string of its own; the text needs no escape.
  static void write(Writer& w, const Timestamp& v) {
    // Asks for room for the longest text and the two quotes, then returns how many characters were
    // really used: for a text of `n` characters that is `n + 2`, with the closing quote at index
    // `n + 1`.
    w.formatted(kRfc3339MaxSize + 2, [&](char* o) {
      o[0] = '"';
      const size_t n = format_rfc3339_to(v, o + 1);
      o[n + 1] = '"';
      return n + 2;
    });
  }
};
template <>
struct Codec<CalendarDate> : FormattedTextCodec<CalendarDate, &parse_ymd, &format_ymd, kDateExpect> {};

// A kind without content: read from null, written as null.
template <>
struct Codec<Unit> {
  static bool read(TextReader& r, Unit&, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == 'n') {
      r.eat();
      return r.parse_ident("ull");
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.invalid_type("unit");
  }
  static bool read(NodeReader& r, Content& c, Unit&, std::string_view = {}) {
    if (c.kind != Value::Kind::null) return r.invalid_type(c, "unit");
    return true;
  }
  static void write(Writer& w, const Unit&) { w.null(); }
};

// Declared ahead of `Codec<Value>`, which needs it for the set-aside form. It consumes its
// argument.
Value from_content(Content&& c);

template <>
struct Codec<Value> {
  static bool read(TextReader& r, Value& out, std::string_view = {}) { return r.parse_value(out); }
  static bool read(NodeReader&, Content& c, Value& out, std::string_view = {}) {
    out = from_content(std::move(c));
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out, std::string_view exp = {}) {
    // A leading `n` is taken to mean null. For an optional free-form value this makes null the
    // absent state, so a present null cannot be told from a missing one after reading.
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    // Read into a separate value, so `out` keeps what it held when the read fails. `exp` is passed
    // on, which keeps a field's own expectation text working inside optionals, lists and maps.
    T v{};
    if (!Codec<T>::read(r, v, exp)) return false;
    out = std::move(v);
    return true;
  }
  static bool read(NodeReader& r, Content& c, std::optional<T>& out, std::string_view exp = {}) {
    if (c.kind == Value::Kind::null) {
      out.reset();
      return true;
    }
    T v{};
    if (!Codec<T>::read(r, c, v, exp)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// Reads into `out`, value-initialised just now: a record's reader then leaves the fields it was
// made with where filling would give them the same.
template <class T>
bool read_into_made(TextReader& r, T& out, std::string_view exp = {}) {
  // Chosen at compile time by whether the codec offers `read_made`, as the record codec does. The
  // caller must pass an object that nobody has changed since it was value-initialised; otherwise
  // stale members would be kept where defaults belong.
  if constexpr (requires { Codec<T>::read_made(r, out); }) {
    return Codec<T>::read_made(r, out);
  } else {
    return Codec<T>::read(r, out, exp);
  }
}

template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c == -1) return r.peek_error("EOF while parsing a value");
      return r.invalid_type("a sequence");
    }
    // From here on each way out has to pass `leave`, which is why the loop breaks with `ok`
    // cleared instead of returning. A failed `enter` returns without it.
    if (!r.enter()) return false;
    // Taken before the bracket is consumed, so the distance measured later is the text the first
    // eight elements took, the bracket included.
    const size_t start = r.index();
    r.eat();
    out.clear();
    bool first = true, more = false, ok = true;
    for (;;) {
      if (!r.has_next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      // A list that outgrows its first few elements is given the room its text suggests.
      constexpr size_t kGuessAfter = 8;
      // Acts at most once per list, when the eighth element has filled a capacity of exactly
      // eight. The reader estimates the length from the bytes used so far; a vector that already
      // had more room is left alone.
      if (out.size() == kGuessAfter && out.capacity() == kGuessAfter)
        out.reserve(r.likely_length(kGuessAfter, r.index() - start, sizeof(T)));
      // The element was value-initialised by `emplace_back` just now, which is what
      // `read_into_made` requires. A failed element stays in the list, so `out` is not usable
      // after an error.
      if (!read_into_made(r, out.emplace_back(), exp)) {
        ok = false;
        break;
      }
    }
    r.leave();
    // An error is already recorded at this point, so the list is closed by the quiet call; the
    // ordinary `end_seq` is used for the good case, where its own failure matters.
    if (!ok) {
      r.end_seq_quiet();
      r.fix_position();
      return false;
    }
    return r.end_seq();
  }
  static bool read(NodeReader& r, Content& c, std::vector<T>& out, std::string_view exp = {}) {
    if (c.kind != Value::Kind::array) return r.invalid_type(c, "a sequence");
    out.clear();
    // The reservation is capped at 4096 elements, so a long list of small contents does not claim
    // a large block for big elements at once. Longer lists still read whole; the vector grows as
    // usual.
    out.reserve(std::min<size_t>(c.items.size(), 4096));
    for (auto& item : c.items)
      if (!Codec<T>::read(r, item, out.emplace_back(), exp)) return false;
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
};

template <class MapT>
struct MapCodec {
  using T = typename MapT::mapped_type;
  static bool read(TextReader& r, MapT& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c == -1) return r.peek_error("EOF while parsing a value");
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    r.eat();
    reset_to_empty(out);  // a map read into is mostly empty already: clear() would still call out
    bool first = true, more = false, ok = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      if (!r.has_next_key(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      // The key view may point into `scratch` or into the input, and it is replaced by the next
      // key. `read_entry` copies it into the map before the value is read.
      r.eat();
      if (!r.parse_string_view(key, scratch) || !r.parse_colon() || !read_entry(r, out, key, exp)) {
        ok = false;
        break;
      }
    }
    r.leave();
    if (!ok) {
      r.end_map_quiet();
      r.fix_position();
      return false;
    }
    return r.end_map();
  }
  // The value of `key`, read in its place; a repeated key's later value replaces the earlier.
  static bool read_entry(TextReader& r, MapT& out, std::string_view key, std::string_view exp) {
    // `emplace_hint` returns the existing entry when the key is already there, so an unchanged
    // size is how a repeated key is recognised. With a repeated key the old value is reset first:
    // for a map of records, `{"a":{"x":1},"a":{}}` must not keep the `x` of the first.
    size_t before = out.size();
    // Keys mostly come in order, and a hint at the end makes those insertions constant time.
    auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
    if (out.size() == before) reset_to_empty(it->second);
    return Codec<T>::read(r, it->second, exp);
  }
  static bool read(NodeReader& r, Content& c, MapT& out, std::string_view exp = {}) {
    if (c.kind != Value::Kind::object) return r.invalid_type(c, "a map");
    out.clear();
    for (auto& [k, item] : c.entries) {
      T v{};
      if (!Codec<T>::read(r, item, v, exp)) return false;
      // Same rule as for text: the later value of a repeated key wins. The value is built aside,
      // so a failed read leaves no half-filled entry.
      out.insert_or_assign(k, std::move(v));
    }
    return true;
  }
  static void write(Writer& w, const MapT& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// A map with a different comparison or allocator is a different type, so each accepted form has
// its own line here. Without one, the map would have no codec and fail to compile.
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<std::map<std::string, T, std::less<>>> {};
template <class T, class A>
struct Codec<std::map<std::string, T, KeyOrder, A>> : MapCodec<std::map<std::string, T, KeyOrder, A>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// ---- named-field records ----

template <class T>
constexpr bool record_denies_unknown() {
  // Strictness is opt-in: a record that does not declare `deny_unknown` skips keys it does not
  // know.
  if constexpr (requires { Record<T>::deny_unknown; }) {
    return Record<T>::deny_unknown;
  } else {
    return false;
  }
}

template <class T>
std::string record_expect(std::string_view prefix = "struct ") {
  return fmt::format("{}{}", prefix, Record<T>::name);
}

template <class T>
std::string field_names_text() {
  std::vector<std::string_view> names;
  // Lists the keys in declaration order; aliases are not mentioned in the message.
  std::apply([&](const auto&... f) { (names.push_back(f.key), ...); }, Record<T>::fields());
  if (names.empty()) return "there are no fields";
  return "expected " + one_of(names);
}

template <class T>
std::string unknown_field(std::string_view key) {
  std::string names = field_names_text<T>();
  // The text is compared with the one `field_names_text` returns for a record without fields, so
  // the two literals have to be changed together.
  if (names == "there are no fields") return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, {}", key, names);
}

inline std::string element_count(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// How a record is named where its array form has the wrong length: "struct X", or
// "struct variant F::K" for a kind of a tagged family. The text is built only for a message.
struct RecordName {
  // Both members are views, and the object is passed down through a read; they point at names
  // declared with the types, which outlive it.
  std::string_view family;  // empty for a record of its own
  std::string_view name;
  std::string text() const {
    if (family.empty()) return fmt::format("struct {}", name);
    return fmt::format("struct variant {}::{}", family, name);
  }
};

// What reading and writing need of a record's declaration, made once per type on first use and
// then only read: the fields, the lookup of a key (or alias) to its field, per field the step
// that reads it and the one that fills it in when absent, and each key in its written form
// (`formed_key`, escaped once). Fields seen are tracked in one bit mask.
template <class T>
class RecordLayout {
 public:
  using Fields = decltype(Record<T>::fields());
  static constexpr size_t count = std::tuple_size_v<Fields>;
  static_assert(count <= 64, "a record's fields are tracked in one 64-bit mask");
  using Mask = uint64_t;

  // Built on first use by whichever thread comes first; C++ makes that initialisation happen once,
  // and nothing changes the layout afterwards.
  static const RecordLayout& get() {
    static const RecordLayout layout;
    return layout;
  }
  // The one is widened to 64 bits before shifting, because shifting a plain `int` would fail for
  // fields 31 and above.
  static constexpr Mask bit(int i) { return Mask{1} << i; }

  // The field a key names (its key, else its alias, in declaration order), or -1.
  [[gnu::always_inline]] int find(std::string_view key) const { return names_.find(key); }
  std::string_view key(int i) const { return keys_[static_cast<size_t>(i)]; }
  const FormedKey& formed_key(size_t i) const { return formed_keys_[i]; }
  // Field i, a name enumeration, holding its name `name`, as a whole member.
  const FormedKey& formed_member(size_t i, size_t name) const { return formed_members_[i][name]; }
  const Fields& fields() const { return fields_; }

  bool read_field(int i, TextReader& r, T& out) const { return text_readers_[static_cast<size_t>(i)](r, out, fields_); }
  bool read_field(int i, NodeReader& r, Content& c, T& out) const {
    return node_readers_[static_cast<size_t>(i)](r, c, out, fields_);
  }

  // Gives field i the value it takes when absent: its default, or empty when optional.
  void fill(int i, T& out) const { fillers_[static_cast<size_t>(i)](out, fields_); }

  // Fills the fields `seen` lacks, in declaration order: defaults, empty optionals. Stops at the
  // first required one left out and gives its key; empty when none is. A record `made` just now
  // (value-initialised) keeps the fields it was made with where they equal what filling gives.
  std::string_view fill_missing(T& out, Mask seen, bool made = false) const {
    // The set of fields the input did not name. Required ones among them are found by intersecting
    // with `required_`, so no loop over the fields is needed in the usual case where nothing is
    // absent.
    Mask absent = all_ & ~seen;
    // Only valid for a new record; one that is being reused may hold old values and must be
    // filled. Required fields are never in `filled_when_made_`, so this cannot hide a missing one.
    if (made) absent &= ~filled_when_made_;
    if (!absent) return {};
    Mask required_absent = absent & required_;
    // Keeps the absent fields that come before the first required one. With `required_absent`
    // 10100 in binary, the lowest set bit is 00100, and minus one gives 00011, so just fields 0
    // and 1 can still be filled. The key returned at the end is that of field 2.
    if (required_absent) absent &= (required_absent & (0 - required_absent)) - 1;
    // Mostly a field or two: visited by their bits.
    for (Mask m = absent; m; m &= m - 1) fill(std::countr_zero(m), out);
    if (!required_absent) return {};
    return keys_[static_cast<size_t>(std::countr_zero(required_absent))];
  }

 private:
  using TextFn = bool (*)(TextReader&, T&, const Fields&);
  using NodeFn = bool (*)(NodeReader&, Content&, T&, const Fields&);
  using FillFn = void (*)(T&, const Fields&);

  // One instance per field, reached through a table. This turns the index found at run time into a
  // call with the member's exact type.
  template <size_t I>
  static bool read_text(TextReader& r, T& out, const Fields& fs) {
    const auto& f = std::get<I>(fs);
    using M = typename std::decay_t<decltype(f)>::Member;
    return Codec<M>::read(r, out.*(f.ptr), f.expect);
  }
  template <size_t I>
  static bool read_node(NodeReader& r, Content& c, T& out, const Fields& fs) {
    const auto& f = std::get<I>(fs);
    using M = typename std::decay_t<decltype(f)>::Member;
    return Codec<M>::read(r, c, out.*(f.ptr), f.expect);
  }
  template <size_t I>
  [[gnu::always_inline]] static void fill(T& out, const Fields& fs) {
    const auto& f = std::get<I>(fs);
    using M = typename std::decay_t<decltype(f)>::Member;
    M& m = out.*(f.ptr);
    // A maker comes first, so an optional with a default of its own gets that value and not the
    // empty state. A required field falls through both branches unchanged.
    if (f.make_default) {
      m = f.make_default();
    } else if (f.has_default() || is_optional_v<M>) {
      reset_to_empty(m);
    }
  }

  // Delegates to the constructor below to get the field numbers as a parameter pack, from which
  // the parallel tables are built.
  RecordLayout() : RecordLayout(std::make_index_sequence<count>{}) {}
  template <size_t... I>
  explicit RecordLayout(std::index_sequence<I...>)
      : fields_(Record<T>::fields()),
        names_(name_list(fields_)),
        keys_{std::get<I>(fields_).key...},
        formed_keys_{FormedKey(std::get<I>(fields_).key)...},
        formed_members_{formed_members<I>(fields_)...},
        text_readers_{&read_text<I>...},
        node_readers_{&read_node<I>...},
        fillers_{&fill<I>...} {
    ((required_ |= is_required(std::get<I>(fields_)) ? bit(static_cast<int>(I)) : 0), ...);
    // A type that cannot be default-constructed leaves `filled_when_made_` at zero, so its absent
    // fields are filled one by one.
    if constexpr (std::is_default_constructible_v<T>) {
      const T made{};
      ((filled_when_made_ |= made_as_filled<I>(made, fields_) ? bit(static_cast<int>(I)) : 0), ...);
    }
  }
  // Whether field I of a value-initialised record already holds what `fill` gives it: a field
  // filled by reset, not by a maker of its default (which may give a new value each time).
  template <size_t I>
  static bool made_as_filled(const T& made, const Fields& fs) {
    const auto& f = std::get<I>(fs);
    using M = typename std::decay_t<decltype(f)>::Member;
    // A field with a maker is ruled out even if the values happen to agree, and a required one is
    // ruled out because nothing fills it.
    if (f.make_default || !(f.has_default() || is_optional_v<M>)) return false;
    return is_reset(made.*(f.ptr));
  }
  // The members a name enumeration's field can be written as, one per name; none for others.
  template <size_t I>
  static std::vector<FormedKey> formed_members(const Fields& fs) {
    const auto& f = std::get<I>(fs);
    using M = typename std::decay_t<decltype(f)>::Member;
    std::vector<FormedKey> members;
    if constexpr (is_enum<M>) {
      // Added in the order of `names`, so the enumerator's number is the position of its text.
      // Writing then emits key and value together without escaping either again.
      for (std::string_view name : Enum<M>::names) {
        std::string text;
        append_escaped(text, name);
        members.emplace_back(f.key, text);
      }
    }
    return members;
  }
  template <class F>
  static bool is_required(const F& f) {
    return !f.has_default() && !is_optional_v<typename F::Member>;
  }
  static std::vector<std::pair<std::string_view, int>> name_list(const Fields& fs) {
    std::vector<std::pair<std::string_view, int>> names;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                names.emplace_back(f.key, i);
                // The alias gets the same index as the key. If an input has both, the second one
                // finds the bit already set and is reported as a duplicate under the main key.
                if (!f.alias.empty()) names.emplace_back(f.alias, i);
                ++i;
              }(),
              ...);
        },
        fs);
    return names;
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // tables below are built from it.
  Fields fields_;
  NameTable names_;
  std::array<std::string_view, count> keys_;
  std::array<FormedKey, count> formed_keys_;
  std::array<std::vector<FormedKey>, count> formed_members_;
  std::array<TextFn, count> text_readers_;
  std::array<NodeFn, count> node_readers_;
  std::array<FillFn, count> fillers_;
  // A record of 64 fields needs its own case, because shifting a 64-bit value by 64 is undefined.
  // With 3 fields the mask is 1000 minus 1, or 111 in binary.
  Mask all_ = count == 64 ? ~Mask{0} : (Mask{1} << count) - 1;
  Mask required_ = 0;  // neither a default nor optional: absence is an error
  Mask filled_when_made_ = 0;  // see made_as_filled
};

template <class T, class Src>
struct RecordReader;

template <class T>
struct RecordReader<T, TextReader> {
  using Layout = RecordLayout<T>;

  // Fields may come in any order; `seen` records which have come. Absent ones are handled after
  // the loop, so an error in a present field is reported before a missing one.
  static bool visit_map(TextReader& r, T& out, bool made) {
    const Layout& layout = Layout::get();
    typename Layout::Mask seen = 0;
    bool first = true, more = false;
    std::string scratch;
    std::string_view key;
    for (;;) {
      if (!r.has_next_key(first, more)) return false;
      if (!more) break;
      r.eat();
      if (!r.parse_string_view(key, scratch)) return false;
      int idx = layout.find(key);
      if (idx < 0) {
        // Refused at the key, before its value is read. The lenient branch still has to consume
        // the colon and the value, or the next key would be looked for in the middle of it.
        if constexpr (record_denies_unknown<T>()) {
          return r.custom(unknown_field<T>(key));
        }
        if (!r.parse_colon() || !r.skip_value()) return false;
        continue;
      }
      // Tested before the value is read, so a second occurrence never overwrites the first. Maps
      // behave differently and let the later value win.
      if (seen & Layout::bit(idx)) return r.custom(fmt::format("duplicate field `{}`", layout.key(idx)));
      seen |= Layout::bit(idx);
      if (!r.parse_colon() || !layout.read_field(idx, r, out)) return false;
    }
    return finish_missing(r, out, seen, made);
  }

  static bool finish_missing(TextReader& r, T& out, typename Layout::Mask seen, bool made) {
    std::string_view missing = Layout::get().fill_missing(out, seen, made);
    if (!missing.empty()) return r.custom(fmt::format("missing field `{}`", missing));
    return true;
  }

  static bool visit_seq(TextReader& r, T& out, const RecordName& type_name) {
    // `more` starts true so that the first field asks for an element. Once the list has ended it
    // stays false, and the remaining fields go straight to their defaults.
    bool first = true, more = true, ok = true;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                size_t idx = i++;
                // A `return` here leaves just the step for this field; the fold still visits the
                // others, and this test turns those visits into nothing after an error.
                if (!ok) return;
                if (more && !r.has_next_element(first, more)) {
                  ok = false;
                  return;
                }
                if (!more) {
                  // In the array form an optional member is not enough: without `kDefault` its
                  // position must be present, if only as null. In the object form the same field
                  // may be left out.
                  if (f.has_default()) {
                    Layout::get().fill(static_cast<int>(idx), out);
                    return;
                  }
                  // `idx` is the number of elements that were there. For three fields and two
                  // elements, with no default on the third, the message says "invalid length 2"
                  // and "with 3 elements".
                  ok = r.custom(fmt::format("invalid length {}, expected {} with {}", idx, type_name.text(),
                                            element_count(Layout::count)));
                  return;
                }
                using M = typename std::decay_t<decltype(f)>::Member;
                ok = Codec<M>::read(r, out.*(f.ptr), f.expect);
              }(),
              ...);
        },
        Layout::get().fields());
    return ok;
  }

  // `made`: `out` was value-initialised just now.
  static bool read(TextReader& r, T& out, const RecordName& type_name, bool made = false) {
    int c = r.peek_ws();
    bool ok;
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      ok = visit_map(r, out, made);
      // `leave` runs after success and failure alike, to pair with `enter`. Elements left over
      // after the last field have not been read yet; closing the sequence has to deal with them.
      r.leave();
      if (ok) {
        ok = r.end_map();
      } else {
        r.end_map_quiet();
      }
    } else if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      ok = visit_seq(r, out, type_name);
      r.leave();
      if (ok) {
        ok = r.end_seq();
      } else {
        r.end_seq_quiet();
      }
    } else if (c == -1) {
      return r.peek_error("EOF while parsing a value");
    } else {
      return r.invalid_type(record_expect<T>());
    }
    if (!ok) r.fix_position();
    return ok;
  }
};

template <class T>
struct RecordReader<T, NodeReader> {
  using Layout = RecordLayout<T>;

  // Follows the same rules as the text reader, over content already held. The items are consumed
  // as they are read, and there is no shortcut for a new record, so absent fields are always
  // filled.
  static bool read(NodeReader& r, Content& c, T& out, const RecordName& type_name) {
    const Layout& layout = Layout::get();
    constexpr size_t n = Layout::count;
    if (c.kind == Value::Kind::object) {
      typename Layout::Mask seen = 0;
      for (auto& [key, item] : c.entries) {
        int idx = layout.find(key);
        if (idx < 0) {
          if constexpr (record_denies_unknown<T>()) return r.fail(unknown_field<T>(key));
          continue;
        }
        // Entries are a list and not a map, so a repeated key is still visible here and has to be
        // refused.
        if (seen & Layout::bit(idx)) return r.fail(fmt::format("duplicate field `{}`", layout.key(idx)));
        seen |= Layout::bit(idx);
        if (!layout.read_field(idx, r, item, out)) return false;
      }
      std::string_view missing = layout.fill_missing(out, seen);
      if (!missing.empty()) return r.fail(fmt::format("missing field `{}`", missing));
      return true;
    }
    if (c.kind == Value::Kind::array) {
      size_t len = c.items.size();
      bool ok = true;
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  size_t idx = i++;
                  if (!ok) return;
                  // Compares with the real length instead of asking for a next element, but
                  // decides as the text form does: a default fills the place, anything else is an
                  // error that names the first empty position.
                  if (idx >= len) {
                    if (f.has_default()) {
                      layout.fill(static_cast<int>(idx), out);
                      return;
                    }
                    ok = r.fail(fmt::format("invalid length {}, expected {} with {}", idx, type_name.text(),
                                            element_count(n)));
                    return;
                  }
                  using M = typename std::decay_t<decltype(f)>::Member;
                  ok = Codec<M>::read(r, c.items[idx], out.*(f.ptr), f.expect);
                }(),
                ...);
          },
          layout.fields());
      if (!ok) return false;
      // Checked after the fields were read, so a wrong element is reported before the excess. Nine
      // elements for eight fields give "expected fewer elements in array" for a held value and
      // "expected 8 elements in sequence" for set-aside content.
      if (len > n) {
        if (r.mode == NodeReader::Mode::value)
          return r.fail(fmt::format("invalid length {}, expected fewer elements in array", len));
        return r.fail(fmt::format("invalid length {}, expected {} in sequence", len, element_count(n)));
      }
      return true;
    }
    return r.invalid_type(c, record_expect<T>());
  }
};

// Field I of `v` with its key, unless it is left out when empty. Inline in the record's writer:
// the field's type and place are known there, and a call per field would cost more than it does.
template <size_t I, class T>
[[gnu::always_inline]] inline void write_record_field(Writer& w, const T& v, const RecordLayout<T>& layout) {
  const auto& f = std::get<I>(layout.fields());
  using M = typename std::decay_t<decltype(f)>::Member;
  const M& m = v.*(f.ptr);
  if (f.flags & kSkipIfEmpty) {
    // The usual test called directly, not through its pointer.
    if (f.empty == &is_empty_value<M> ? is_empty_value(m) : f.empty(m)) return;
  }
  // An enumeration uses a member formed in advance, key and value together. The enumerator is the
  // index, so a value outside the declared names must not be stored in a record.
  if constexpr (is_enum<M>) {
    w.formed_member(layout.formed_member(I, static_cast<size_t>(m)));
  } else {
    w.formed_key(layout.formed_key(I));
    Codec<M>::write(w, m);
  }
}

template <class T, size_t... I>
void write_record_fields(Writer& w, const T& v, std::index_sequence<I...>) {
  const RecordLayout<T>& layout = RecordLayout<T>::get();
  (write_record_field<I>(w, v, layout), ...);
}

// Writes the members without braces, so a tagged family can put its tag in front of them within
// the same object.
template <class T>
void write_record_fields(Writer& w, const T& v) {
  write_record_fields(w, v, std::make_index_sequence<RecordLayout<T>::count>{});
}

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>>> {
  static bool read(TextReader& r, T& out, std::string_view = {}) {
    return RecordReader<T, TextReader>::read(r, out, RecordName{{}, Record<T>::name});
  }
  // Into a record value-initialised just now.
  static bool read_made(TextReader& r, T& out) {
    // Same reading as above, but with the promise that `out` is new, which allows fields to be
    // left as they are when filling would change nothing.
    return RecordReader<T, TextReader>::read(r, out, RecordName{{}, Record<T>::name}, true);
  }
  static bool read(NodeReader& r, Content& c, T& out, std::string_view = {}) {
    return RecordReader<T, NodeReader>::read(r, c, out, RecordName{{}, Record<T>::name});
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_record_fields(w, v);
    w.end_object();
  }
};

// ---- shared steps of reading a variant by name from text ----

namespace detail {

// At an unconsumed '"': reads the name and looks it up; the index, or -1 with the
// unknown-variant error recorded.
template <class Lookup, class Names>
[[gnu::always_inline]] inline int read_variant_name(TextReader& r, Lookup lookup, const Names& names) {
  r.eat();
  std::string scratch;
  std::string_view s;
  // The view may refer to `scratch`, so the lookup and the message both have to happen before this
  // function returns; the index alone is passed on.
  if (!r.parse_string_view(s, scratch)) return -1;
  int i = lookup(s);
  if (i < 0) {
    r.custom(unknown_variant(s, names));
    r.fix_position();
  }
  return i;
}

// A variant identifier where one must stand (a tag value, the key of a one-key object).
template <class Lookup, class Names>
int read_variant_identifier(TextReader& r, Lookup lookup, const Names& names) {
  int c = r.peek_ws();
  if (c == '"') return read_variant_name(r, lookup, names);
  if (c == -1) {
    r.peek_error("EOF while parsing a value");
  } else {
    r.invalid_type("variant identifier");
  }
  return -1;
}

// At an unconsumed '{': the one entry read by `entry`, then the closing brace.
template <class Entry>
bool read_one_key_object(TextReader& r, Entry entry) {
  if (!r.enter()) return false;
  r.eat();
  // When the entry fails, the rest of the object is not consumed; the error is already recorded. A
  // second key leaves a comma where the brace belongs and ends in "expected value" below.
  bool ok = entry();
  r.leave();
  if (!ok) return false;
  int d = r.peek_ws();
  if (d == '}') {
    r.eat();
    return true;
  }
  if (d == -1) return r.error("EOF while parsing an object");
  return r.error("expected value");
}

// The null of a unit variant's entry.
inline bool read_unit_value(TextReader& r) {
  // Accepts nothing but null here; text input has no counterpart to the empty object that
  // set-aside content may hold.
  int d = r.peek_ws();
  if (d == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  if (d == -1) return r.peek_error("EOF while parsing a value");
  return r.invalid_type("unit");
}

}  // namespace detail

// ---- name enumerations ----

template <class E>
struct Codec<E, std::enable_if_t<is_enum<E>>> {
  static constexpr auto& names = Enum<E>::names;
  // The index of the first name `matches` takes, or -1. Unrolled: the names are constants, so
  // each test is a length check and a few loads.
  template <class Matches>
  [[gnu::always_inline]] static int first_name(Matches matches) {
    // Tries the names in order and stops testing after the first match, since `found < 0` is
    // checked before each call. That matters for `take_plain`, where a match also consumes input.
    return [&]<size_t... I>(std::index_sequence<I...>) {
      int found = -1;
      ((found < 0 && matches(names[I]) ? found = static_cast<int>(I) : 0), ...);
      return found;
    }(std::make_index_sequence<std::size(names)>{});
  }
  static int lookup(std::string_view s) {
    return first_name([&](std::string_view name) { return s == name; });
  }
  // The name written plainly where the reader stands at '"', the usual form, matched in place
  // without scanning the string first; -1 for anything else.
  [[gnu::always_inline]] static int take_plain(TextReader& r) {
    // Relies on a failed match leaving the reader at the quote, so the next name, or the slower
    // path, can start from the same place.
    return first_name([&](std::string_view name) { return r.take_plain_string(name); });
  }
  [[gnu::always_inline]] static bool read(TextReader& r, E& out, std::string_view = {}) {
    if (r.peek_ws() == '"') {
      if (int i = take_plain(r); i >= 0) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return read_other_forms(r, out);
  }
  // Escaped names, the one-key object form and faults.
  [[gnu::noinline]] static bool read_other_forms(TextReader& r, E& out) {
    int c = r.peek_ws();
    if (c == '"') {
      int i = detail::read_variant_name(r, [](std::string_view s) { return lookup(s); }, names);
      if (i < 0) return false;
      out = static_cast<E>(i);
      return true;
    }
    if (c == '{') {
      // The order is name, colon, null, and `out` is assigned after the three have succeeded. An
      // unknown name is therefore reported before anything about its value.
      return detail::read_one_key_object(r, [&] {
        int i = detail::read_variant_identifier(r, [](std::string_view s) { return lookup(s); }, names);
        if (i < 0 || !r.parse_colon() || !detail::read_unit_value(r)) return false;
        out = static_cast<E>(i);
        return true;
      });
    }
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.peek_error("expected value");
  }
  static bool read(NodeReader& r, Content& c, E& out, std::string_view = {}) {
    std::string_view name;
    Content* inner = nullptr;
    if (c.kind == Value::Kind::string) {
      name = c.s;
    } else if (c.kind == Value::Kind::object) {
      // An empty object and one with two keys get the same message, and it comes before the names
      // are looked at.
      if (c.entries.size() != 1) return r.invalid_value("map", "map with a single key");
      name = c.entries[0].first;
      inner = &c.entries[0].second;
    } else {
      return r.invalid_type(c, "string or map");
    }
    int i = lookup(name);
    if (i < 0) return r.fail(unknown_variant(name, names));
    // `{"on":null}` is accepted in both modes. `{"on":{}}` passes for set-aside content alone; for
    // a held value it gives "invalid type: map, expected unit".
    if (inner && inner->kind != Value::Kind::null) {
      bool empty_object = inner->kind == Value::Kind::object && inner->entries.empty();
      if (!(empty_object && r.mode == NodeReader::Mode::content)) return r.invalid_type(*inner, "unit");
    }
    out = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E v) {
    // The names' JSON texts, quoted and escaped once.
    static const auto texts = [] {
      std::array<std::string, std::size(names)> t;
      for (size_t i = 0; i < t.size(); ++i) append_escaped(t[i], names[i]);
      return t;
    }();
    w.raw(texts[static_cast<size_t>(v)]);
  }
};

template <class E>
std::string_view enum_name(E v) {
  // There is no bounds check; `v` must be one of the declared enumerators.
  return Enum<E>::names[static_cast<size_t>(v)];
}

// ---- tagged families: an object holding the tag key with the kind's name ----

template <class F>
struct TaggedCodec {
  using Traits = Tagged<F>;
  static constexpr auto& kinds = Traits::kinds;
  static constexpr size_t kind_count = std::size(Traits::kinds);

  static std::vector<std::string_view> kind_names() {
    std::vector<std::string_view> v;
    for (const auto& k : kinds) v.push_back(k.json);
    return v;
  }
  static int lookup(std::string_view s) {
    for (size_t i = 0; i < kind_count; ++i)
      if (kinds[i].json == s) return static_cast<int>(i);
    return -1;
  }
  static std::string expect() { return fmt::format("internally tagged enum {}", Traits::name); }

  // Reads the kind `index` from what was set aside.
  template <size_t I = 0>
  static bool read_kind(NodeReader& r, size_t index, Content& rest, F& out) {
    // Turns the index known at run time into a variant alternative known at compile time, by
    // trying each position in turn. The last branch ends the recursion.
    if constexpr (I < kind_count) {
      if (I == index) {
        auto& var = Traits::variant(out);
        using K = std::variant_alternative_t<I, std::remove_reference_t<decltype(var)>>;
        // The kind is built aside and moved in at the end, so `out` keeps its earlier kind when a
        // field fails.
        K k{};
        if (!RecordReader<K, NodeReader>::read(r, rest, k, RecordName{Traits::name, kinds[I].type})) return false;
        var.template emplace<I>(std::move(k));
        return true;
      }
      return read_kind<I + 1>(r, index, rest, out);
    } else {
      return r.fail("unknown variant");
    }
  }

  static bool read(TextReader& r, F& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c != '{' && c != '[') {
      if (c == -1) return r.peek_error("EOF while parsing a value");
      return r.invalid_type(expect());
    }
    int index = -1;
    // The tag may come after other members, and until it is known nobody can tell which record
    // they belong to. They are held here in input order and read once the object has ended.
    Content rest;
    if (!r.enter()) return false;
    r.eat();
    bool ok = true;
    if (c == '{') {
      rest.kind = Value::Kind::object;
      bool first = true, more = false;
      std::string key;
      for (;;) {
        if (!r.has_next_key(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        r.eat();
        if (!r.parse_string(key)) {
          ok = false;
          break;
        }
        // A second tag is refused at the end of its key, before the colon.
        bool is_tag = key == Traits::tag;
        // `index` doubles as the mark that a tag was seen; it is below zero until then.
        if (is_tag && index >= 0) {
          ok = r.custom(fmt::format("duplicate field `{}`", Traits::tag));
          break;
        }
        if (!r.parse_colon()) {
          ok = false;
          break;
        }
        if (is_tag) {
          if (!read_tag_text(r, index)) {
            ok = false;
            break;
          }
          // The tag itself is not set aside, so a kind that refuses unknown fields does not
          // stumble over it.
          continue;
        }
        auto& slot = rest.entries.emplace_back(std::move(key), Content{}).second;
        if (!r.parse_content(slot)) {
          ok = false;
          break;
        }
      }
      // Decided when the object has ended, so a syntax error in an earlier member takes precedence
      // over a missing tag.
      if (ok && index < 0) ok = r.custom(fmt::format("missing field `{}`", Traits::tag));
      r.leave();
      if (ok) {
        ok = r.end_map();
      } else {
        r.end_map_quiet();
        r.fix_position();
      }
    } else {
      // In the array form the tag must be the first element, and the elements after it are the
      // kind's fields by position. An empty array therefore counts as a missing tag.
      rest.kind = Value::Kind::array;
      bool first = true, more = false;
      if (!r.has_next_element(first, more)) {
        ok = false;
      } else if (!more) {
        ok = r.custom(fmt::format("missing field `{}`", Traits::tag));
      } else if (!read_tag_text(r, index)) {
        ok = false;
      } else {
        for (;;) {
          if (!r.has_next_element(first, more)) {
            ok = false;
            break;
          }
          if (!more) break;
          if (!r.parse_content(rest.items.emplace_back())) {
            ok = false;
            break;
          }
        }
      }
      r.leave();
      if (ok) {
        ok = r.end_seq();
      } else {
        r.end_seq_quiet();
        r.fix_position();
      }
    }
    if (!ok) return false;
    // The second pass has its own reader and its own error, with the number layout carried over so
    // that messages show numbers the same way.
    NodeReader nr(NodeReader::Mode::content, r.number_style());
    if (!read_kind(nr, static_cast<size_t>(index), rest, out)) {
      // The kind's message is passed to the text reader here, where the input is known. It is
      // recorded after the whole object was read, so a syntax error later in the object is
      // reported instead of a wrong field before it.
      r.custom(std::move(nr.err->message));
      r.fix_position();
      return false;
    }
    return true;
  }

  static bool read_tag_text(TextReader& r, int& index) {
    index = detail::read_variant_identifier(r, &lookup, kind_names());
    return index >= 0;
  }

  static bool read_tag_node(NodeReader& r, Content& c, int& index) {
    if (c.kind == Value::Kind::string) {
      index = lookup(c.s);
      if (index < 0) return r.fail(unknown_variant(c.s, kind_names()));
      return true;
    }
    // Set-aside content may name the kind by its number, counted from 0. With three kinds, 2 picks
    // the last and 3 is refused with "variant index 0 <= i < 3". For a held value an integer is a
    // type error.
    if (c.kind == Value::Kind::number && c.n.kind == Number::Kind::unsigned_int && r.mode == NodeReader::Mode::content) {
      if (c.n.u >= kind_count)
        return r.invalid_value(describe_number(c.n, r.style), fmt::format("variant index 0 <= i < {}", kind_count));
      index = static_cast<int>(c.n.u);
      return true;
    }
    return r.invalid_type(c, "variant identifier");
  }

  static bool read(NodeReader& r, Content& c, F& out, std::string_view = {}) {
    int index = -1;
    Content rest;
    if (c.kind == Value::Kind::object) {
      rest.kind = Value::Kind::object;
      for (auto& [k, v] : c.entries) {
        if (k == Traits::tag) {
          // A second tag ends the read whatever its value is; it is not compared with the first.
          if (index >= 0) return r.fail(fmt::format("duplicate field `{}`", Traits::tag));
          if (!read_tag_node(r, v, index)) return false;
          continue;
        }
        rest.entries.emplace_back(std::move(k), std::move(v));
      }
      if (index < 0) return r.fail(fmt::format("missing field `{}`", Traits::tag));
    } else if (c.kind == Value::Kind::array) {
      if (c.items.empty()) return r.fail(fmt::format("missing field `{}`", Traits::tag));
      if (!read_tag_node(r, c.items[0], index)) return false;
      rest.kind = Value::Kind::array;
      for (size_t i = 1; i < c.items.size(); ++i) rest.items.push_back(std::move(c.items[i]));
    } else {
      return r.invalid_type(c, expect());
    }
    // The inner reader uses `content` mode even if this one is in `value` mode, so the fields of a
    // kind follow the rules for set-aside content.
    NodeReader nr(NodeReader::Mode::content, r.style);
    if (!read_kind(nr, static_cast<size_t>(index), rest, out)) return r.fail(std::move(nr.err->message));
    return true;
  }

  static void write(Writer& w, const F& v) {
    const auto& var = Traits::variant(v);
    w.begin_object();
    // The tag is written first, then the fields of the kind in the same object. `kinds` is indexed
    // by the variant, which is why the two orders have to agree.
    w.key(Traits::tag);
    w.string(kinds[var.index()].json);
    std::visit([&](const auto& k) { write_record_fields(w, k); }, var);
    w.end_object();
  }
};

template <class F>
struct Codec<F, std::enable_if_t<is_tagged<F>>> : TaggedCodec<F> {};

// ---- externally tagged families: a name alone, or an object whose one key names the kind ----

template <class F>
struct ExternalCodec {
  using Traits = External<F>;
  static constexpr auto& names = Traits::names;
  static constexpr size_t count = std::size(Traits::names);
  using Var = std::remove_cvref_t<decltype(Traits::variant(std::declval<F&>()))>;

  static int lookup(std::string_view s) {
    for (size_t i = 0; i < count; ++i)
      if (names[i] == s) return static_cast<int>(i);
    return -1;
  }
  // Tells whether the kind at a run-time index has no content. It decides whether a bare name is
  // complete or has to be refused.
  template <size_t I = 0>
  static bool is_unit(size_t index) {
    if constexpr (I < count) {
      if (I == index) return std::is_same_v<std::variant_alternative_t<I, Var>, Unit>;
      return is_unit<I + 1>(index);
    }
    return false;
  }
  // Serves both readers: `extra` is empty for text and holds the content for a node, so the inner
  // call matches either form of `Codec<K>::read`. As with tagged families, `out` changes after the
  // kind has been read.
  template <class Src, size_t I = 0, class... Extra>
  static bool read_content(Src& r, size_t index, F& out, Extra&... extra) {
    if constexpr (I < count) {
      if (I == index) {
        using K = std::variant_alternative_t<I, Var>;
        K k{};
        if (!Codec<K>::read(r, extra..., k)) return false;
        Traits::variant(out).template emplace<I>(std::move(k));
        return true;
      }
      return read_content<Src, I + 1>(r, index, out, extra...);
    }
    return false;
  }
  template <size_t I = 0>
  static void emplace_unit(size_t index, F& out) {
    if constexpr (I < count) {
      // The test is made at compile time, so alternatives that cannot be made without arguments
      // are never constructed here.
      if constexpr (std::is_same_v<std::variant_alternative_t<I, Var>, Unit>) {
        if (I == index) {
          Traits::variant(out).template emplace<I>();
          return;
        }
      }
      emplace_unit<I + 1>(index, out);
    }
  }

  static bool read(TextReader& r, F& out, std::string_view = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      int i = detail::read_variant_name(r, &lookup, names);
      if (i < 0) return false;
      // A bare name is complete for a unit kind alone. For the others the name is known but its
      // content is missing, so the message differs from that for an unknown name.
      if (!is_unit(static_cast<size_t>(i))) {
        r.custom("invalid type: unit variant, expected newtype variant");
        r.fix_position();
        return false;
      }
      emplace_unit(static_cast<size_t>(i), out);
      return true;
    }
    if (c == '{') return detail::read_one_key_object(r, [&] { return read_entry(r, out); });
    if (c == -1) return r.peek_error("EOF while parsing a value");
    return r.peek_error("expected value");
  }
  static bool read_entry(TextReader& r, F& out) {
    int i = detail::read_variant_identifier(r, &lookup, names);
    if (i < 0 || !r.parse_colon()) return false;
    if (is_unit(static_cast<size_t>(i))) {
      if (!detail::read_unit_value(r)) return false;
      emplace_unit(static_cast<size_t>(i), out);
      return true;
    }
    // The colon is already consumed, so the kind's codec starts at its value;
    // `read_one_key_object` then expects the closing brace.
    return read_content<TextReader>(r, static_cast<size_t>(i), out);
  }
  static bool read(NodeReader& r, Content& c, F& out, std::string_view = {}) {
    if (c.kind == Value::Kind::string) {
      int i = lookup(c.s);
      if (i < 0) return r.fail(unknown_variant(c.s, names));
      if (!is_unit(static_cast<size_t>(i))) return r.fail("invalid type: unit variant, expected newtype variant");
      emplace_unit(static_cast<size_t>(i), out);
      return true;
    }
    if (c.kind != Value::Kind::object) return r.invalid_type(c, "string or map");
    if (c.entries.size() != 1) return r.invalid_value("map", "map with a single key");
    auto& [name, inner] = c.entries[0];
    int i = lookup(name);
    if (i < 0) return r.fail(unknown_variant(name, names));
    if (is_unit(static_cast<size_t>(i))) {
      // Only null is accepted as a unit's content here, in both modes, unlike name enumerations,
      // which let an empty object pass in `content` mode.
      if (inner.kind != Value::Kind::null) return r.invalid_type(inner, "unit");
      emplace_unit(static_cast<size_t>(i), out);
      return true;
    }
    return read_content<NodeReader>(r, static_cast<size_t>(i), out, inner);
  }
  static void write(Writer& w, const F& v) {
    const auto& var = Traits::variant(v);
    size_t i = var.index();
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          // A unit kind is written as its bare name and the others as an object with one key, so
          // the written form is one that `read` accepts.
          if constexpr (std::is_same_v<K, Unit>) {
            w.string(names[i]);
          } else {
            w.begin_object();
            w.key(names[i]);
            Codec<K>::write(w, k);
            w.end_object();
          }
        },
        var);
  }
};

template <class F>
struct Codec<F, std::enable_if_t<is_external<F>>> : ExternalCodec<F> {};

}  // namespace vek::json
