// Conversion of set-aside content back into a free-form value.
#include "records/json/codec.hpp"

namespace vek::json {

// Consumes `c`: its text and nested contents are moved out, so the caller must not read it
// afterwards. It calls itself once per level of nesting.
Value from_content(Content&& c) {
  switch (c.kind) {
    case Value::Kind::null: return Value();
    case Value::Kind::boolean: return Value(c.b);
    case Value::Kind::number: return Value(c.n);
    case Value::Kind::string: return Value(std::move(c.s));
    case Value::Kind::array: {
      Array a;
      a.reserve(c.items.size());
      for (auto& x : c.items) a.push_back(from_content(std::move(x)));
      return Value(std::move(a));
    }
    case Value::Kind::object: {
      Object o;
      // Set-aside entries may repeat a key; a later one replaces the earlier.
      for (auto& [k, x] : c.entries) o.insert_or_assign(std::move(k), from_content(std::move(x)));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace vek::json
