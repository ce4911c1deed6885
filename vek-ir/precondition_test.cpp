// Every precondition operator with its exact message, pending keys, and value rendering.
#include <gtest/gtest.h>

#include "vek-ir/precondition.hpp"
#include "vek-ir/state_store.hpp"

namespace vek::ir {
namespace {

using json::Value;

// A view with pending keys, standing in for the verifier's simulated state.
class PendingView : public StateView {
 public:
  // Neither a value nor existence is ever reported, so a precondition on "p" that holds can only
  // owe it to the pending flag.
  std::optional<Value> get(std::string_view) const override { return std::nullopt; }
  bool exists(std::string_view) const override { return false; }
  bool is_pending(std::string_view key) const override { return key == "p"; }
};

// Folds both outcomes into one string, so a table row can expect either a message or the "<holds>"
// marker.
std::string eval(const StateView& v, std::string key, std::string op, Value value) {
  auto m = evaluate_precondition(Precondition{std::move(key), std::move(op), std::move(value), ""}, v);
  return m ? *m : "<holds>";
}

TEST(Precondition, OperatorsAndMessages) {
  StateStore s;
  // A stored null is a present key: exists and eq null must hold for it, while the never-written
  // "gone" has no value at all.
  s.set("n", Value(), "t");
  s.set("count", 3, "t");
  s.set("one", 1, "t");
  s.set("str", "hello world", "t");
  // Digits held as a string, to show that gt refuses them instead of converting.
  s.set("five", "5", "t");
  s.set("arr", Value::array({1, 2, 3}), "t");
  s.set("f", 2.5, "t");
  struct Case {
    const char* key;
    const char* op;
    Value value;
    const char* expect;
  } cases[] = {
      {"n", "exists", Value(), "<holds>"},
      {"gone", "exists", Value(), "key 'gone' does not exist"},
      {"gone", "not_exists", Value(), "<holds>"},
      {"n", "not_exists", Value(), "key 'n' exists"},
      {"str", "contains", "lo w", "<holds>"},
      {"arr", "contains", 2, "<holds>"},
      {"str", "contains", "", "<holds>"},
      {"str", "contains", "xyz", "key 'str' does not contain String(\"xyz\")"},
      {"arr", "contains", 7, "key 'arr' does not contain Number(7)"},
      {"gone", "contains", "a", "key 'gone' has no value, cannot check contains"},
      {"one", "eq", 1, "<holds>"},
      {"one", "eq", 1.0, "'one' is Number(1), need Number(1.0)"},
      {"n", "eq", Value(), "<holds>"},
      {"gone", "eq", 1, "key 'gone' has no value"},
      {"one", "neq", 2, "<holds>"},
      {"one", "neq", 1, "'one' is Number(1), must not be"},
      {"count", "gte", 5, "'count' is Number(3), need gte Number(5)"},
      {"count", "gte", 3, "<holds>"},
      {"count", "gt", 3, "'count' is Number(3), need gt Number(3)"},
      {"count", "gt", 2.5, "<holds>"},
      {"count", "lt", 4, "<holds>"},
      {"count", "lt", -1, "'count' is Number(3), need lt Number(-1)"},
      {"f", "lte", 2.5, "<holds>"},
      {"f", "lte", 2, "'f' is Number(2.5), need lte Number(2)"},
      {"five", "gt", 3, "cannot compare 'five': String(\"5\") gt Number(3)"},
      {"count", "lt", "9", "cannot compare 'count': Number(3) lt String(\"9\")"},
      {"count", "le", 3, "unknown operator 'le'"},
      {"gone", "le", 3, "key 'gone' has no value"},
      {"count", "EQ", 3, "unknown operator 'EQ'"},
  };
  // The key and operator are printed because many rows share this one expectation. The two "le"
  // rows differ only in the key: "count" reaches the operator check, while "gone" stops earlier at
  // the missing value.
  for (const auto& c : cases) EXPECT_EQ(eval(s, c.key, c.op, c.value), c.expect) << c.key << " " << c.op;
}

TEST(Precondition, PendingKeysGetTheBenefitOfTheDoubt) {
  PendingView v;
  EXPECT_EQ(eval(v, "p", "exists", Value()), "<holds>");
  // The one operator here that a pending key fails, because the key is expected to exist by then.
  EXPECT_EQ(eval(v, "p", "not_exists", Value()), "key 'p' exists");
  EXPECT_EQ(eval(v, "p", "contains", "x"), "<holds>");
  EXPECT_EQ(eval(v, "p", "eq", 1), "<holds>");
  // With a stored number this operand would give the cannot-compare message; the pending check
  // returns before operands are examined.
  EXPECT_EQ(eval(v, "p", "gt", "x"), "<holds>");
  // The same early return hides the unknown operator.
  EXPECT_EQ(eval(v, "p", "whatever", 1), "<holds>");
  // "q" is not pending, so evaluation goes on to the lookup and finds nothing.
  EXPECT_EQ(eval(v, "q", "eq", 1), "key 'q' has no value");
}

TEST(Precondition, EqualityKeepsNumberKinds) {
  EXPECT_FALSE(equal_values(Value(1), Value(1.0)));
  // Numerically equal, yet one is an integer and the other a double, so the kinds already decide.
  EXPECT_FALSE(equal_values(Value(0), Value(-0.0)));
  EXPECT_TRUE(equal_values(Value(-2), Value(-2)));
  // Object members are given in opposite orders and still compare equal, whereas the arrays below
  // differ by order alone.
  EXPECT_TRUE(equal_values(Value::object({{"a", 1}, {"b", Value::array({true})}}),
                           Value::object({{"b", Value::array({true})}, {"a", 1}})));
  EXPECT_FALSE(equal_values(Value::array({1, 2}), Value::array({2, 1})));
  EXPECT_FALSE(equal_values(Value(), Value(false)));
  EXPECT_FALSE(equal_values(Value("1"), Value(1)));
}

TEST(Precondition, RenderingOfValues) {
  EXPECT_EQ(render_value(Value()), "Null");
  EXPECT_EQ(render_value(Value(true)), "Bool(true)");
  EXPECT_EQ(render_value(Value(-4)), "Number(-4)");
  // A double of this size is written with an exponent, and the message takes over the JSON number
  // text unchanged.
  EXPECT_EQ(render_value(Value(1e16)), "Number(1e16)");
  // The quote, backslash and newline must come out escaped, which keeps a message on one line.
  EXPECT_EQ(render_value(Value("a\"b\\c\nd")), "String(\"a\\\"b\\\\c\\nd\")");
  EXPECT_EQ(render_value(Value::array()), "Array []");
  EXPECT_EQ(render_value(Value::array({1, "x"})), "Array [Number(1), String(\"x\")]");
  // The members go in as b, a and come out as a, b, so the expected text does not depend on
  // insertion order.
  EXPECT_EQ(render_value(Value::object({{"b", Value()}, {"a", Value::object()}})),
            "Object {\"a\": Object {}, \"b\": Null}");
}

}  // namespace
}  // namespace vek::ir
