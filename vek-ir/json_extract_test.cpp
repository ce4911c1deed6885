// Cutting JSON out of model answers: fences, the balanced scan, strings and escapes.
#include <gtest/gtest.h>

#include "vek-ir/json_extract.hpp"

namespace vek::ir {
namespace {

std::string show(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

TEST(JsonExtract, Objects) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"Sure:\n```json\n  {\"a\": 1}\n```\nDone.", "{\"a\": 1}"},
      {"```\n{\"b\": 2}\n```", "{\"b\": 2}"},
      // An array in a json fence: the first object inside it.
      {"```json\n[{\"a\":1},{\"b\":2}]\n```", "{\"a\":1}"},
      // An array holding no brace: the balanced scan over the whole text finds nothing.
      {"```json\n[1,2]\n```", "<none>"},
      {R"(x {"s":"}\"{","n":{"m":1}} y)", R"({"s":"}\"{","n":{"m":1}})"},
      {"I think {maybe} {\"a\":1}", "{maybe}"},
      {"{\"a\":{\"b\":1}", "<none>"},
      {"no json here", "<none>"},
      // A fence without a closing fence is ignored.
      {"```json\n{\"a\":1}", "{\"a\":1}"},
      {"```python\nx = {\"k\": 1}\n```", "{\"k\": 1}"},
      {"text { \n \"a\" : 1 \n} more", "{ \n \"a\" : 1 \n}"},
      {"```json\n\u00a0{\"u\":1}\u3000\n```", "{\"u\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(extract_json_object(c.text)), c.expect) << c.text;
}

TEST(JsonExtract, Arrays) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"[1,[2,3]]", "[1,[2,3]]"},
      {"```json\n[{\"a\":1},{\"b\":2}]\n```", "[{\"a\":1},{\"b\":2}]"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n [1] \n```", "[1]"},
      {"Here: [\"]\", 2] ok", "[\"]\", 2]"},
      {"[1, 2", "<none>"},
      {"```json\n[1]", "[1]"},
      {"nothing", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(extract_json_array(c.text)), c.expect) << c.text;
}

TEST(JsonExtract, BalancedScan) {
  EXPECT_EQ(show(extract_balanced("a(b(c)d)e", '(', ')')), "(b(c)d)");
  EXPECT_EQ(show(extract_balanced(R"({"k":"a\\"})", '{', '}')), R"({"k":"a\\"})");
  EXPECT_EQ(show(extract_balanced(R"({"k":"a\"}"})", '{', '}')), R"({"k":"a\"}"})");
  EXPECT_EQ(show(extract_balanced("x } {", '{', '}')), "<none>");
}

}  // namespace
}  // namespace vek::ir
