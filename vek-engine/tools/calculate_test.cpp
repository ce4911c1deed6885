// The calculator: values, precedence and every kind of message.
#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-engine/tools/detail/builtin.hpp"

namespace vek::engine::tools {
namespace {

// Runs the calculator on expression strings and compares the exact text that comes back. The
// helper wraps an expression in a parameter object, calls the tool and flattens both outcomes into
// one string: the JSON text of "result", or the error. The two table-driven tests can then check
// values and messages with the same comparison.
std::string calc(std::string_view expression) {
  json::Value p = json::Value::object({{"expression", expression}});
  auto r = calculate(p);
  return r ? json::to_text(*r->find("result")) : r.error();
}

// Results print as floating-point JSON, so whole numbers keep ".0" and a division by zero gives
// null. Powers group from the right: 2^3^2 is 2^9 = 512. They also bind tighter than a leading
// minus, so -2^2 is -4. The remainder keeps the sign of the left operand.
TEST(Calculate, Values) {
  const std::pair<const char*, const char*> cases[] = {
      {"2 + 3 * 4", "14.0"},  {"-7 % 3", "-1.0"},    {"2^3^2", "512.0"},     {"-2^2", "-4.0"},
      {"max(1, 5, 3)", "5.0"}, {"pi", "3.141592653589793"}, {"1/0", "null"}, {"0/0", "null"},
      {"2^-1", "0.5"},        {"(1+2)*3", "9.0"},    {"1.5e2 + 1E-1", "150.1"}, {"sqrt(16)", "4.0"},
      {"atan2(0, -1)", "3.141592653589793"}, {"min(2)", "2.0"}, {"signum(-3)", "-1.0"}, {"\t1 +\n2\r", "3.0"},
      {"e", "2.718281828459045"}, {"-(-2)", "2.0"}, {"2*-3", "-6.0"}, {"floor(-1.5) + ceil(1.2)", "0.0"},
  };
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(calc(expr), want) << expr;
  }
}

// Positions count from zero. Parse errors give a byte, so "$" in "1 $ 2" is byte 2; RPN errors
// give a token, so the comma in "1, 2" is token 1.
TEST(Calculate, Messages) {
  const std::pair<const char*, const char*> cases[] = {
      {"x + 1", "Evaluation error: unknown variable `x`."},
      {"(1 + 2", "Parse error: Missing 1 right parenthesis."},
      {"((1", "Parse error: Missing 2 right parentheses."},
      {"1 +", "Parse error: Missing argument at the end of expression."},
      {"", "Parse error: Missing argument at the end of expression."},
      {"1 $ 2", "Parse error: Unexpected token at byte 2."},
      {"1 2", "Parse error: Unexpected token at byte 2."},
      {"1)", "Parse error: Unexpected token at byte 1."},
      {"1, 2", "RPN error: Unexpected comma at token 1"},
      {"(1, 2)", "RPN error: Unexpected comma at token 2"},
      {"foo(1)", "Evaluation error: function `foo`: Unknown function"},
      {"sqrt(1, 2)", "Evaluation error: function `sqrt`: Expected 1 arguments"},
      {"sqrt()", "Evaluation error: function `sqrt`: Expected 1 arguments"},
      {"max()", "Evaluation error: function `max`: Too few arguments"},
      {"atan2(1)", "Evaluation error: function `atan2`: Expected 2 arguments"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(calc(expr), std::string("failed to evaluate expression: ") + want) << expr;
  // A number in place of the text is treated like an absent parameter, and this message carries no
  // evaluation prefix.
  EXPECT_EQ(calculate(json::Value::object({{"expression", 5}})).error(), "missing 'expression' parameter");
}

}  // namespace
}  // namespace vek::engine::tools
