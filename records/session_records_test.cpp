// Stored browser sessions: the bundle and its cookies, defaults, messages and positions.
#include <gtest/gtest.h>

#include "records/session.hpp"

namespace vek::records {
namespace {

// Checks how stored session text is read and how the result is written back. An input goes through
// SessionBundle::from_json, and the outcome is folded into one string: the bundle as compact JSON,
// or the read error's message with its position. A table of inputs covers defaults, duplicates and
// faults; a complete example then looks at single values and at a second pass over the written
// text.
std::string outcome_of(std::string_view text) {
  auto r = SessionBundle::from_json(text);
  // The "ok " prefix keeps a bundle apart from an error message, and the writer spells out
  // defaults, so a row also shows the fields its input left out.
  return r ? "ok " + json::to_text(*r) : r.error().message;
}

// All three bundle fields have defaults, so an empty object, an empty array and an object with
// only unknown keys give this same text.
constexpr const char* kEmpty = R"(ok {"cookies":[],"headers":{},"local_storage":{}})";

TEST(SessionBundleRecord, Reads) {
  struct {
    const char* text;
    const char* expect;  // "ok " and the bundle as held, or the read error
  } cases[] = {
      {"{}", kEmpty},
      {"[]", kEmpty},
      {" { \"other\" : [1, {\"x\": null}] } \n", kEmpty},
      {R"({"cookies":[{"name":"sid","value":"v","domain":".example.com"}]})",
       R"(ok {"cookies":[{"name":"sid","value":"v","domain":".example.com","path":"/","secure":false,"http_only":false,"same_site":null}],"headers":{},"local_storage":{}})"},
      {R"({"cookies":[{"name":"sid","value":"v","domain":"d","path":"/app","secure":true,"http_only":true,"same_site":"Lax","expires":1700000000}]})",
       R"(ok {"cookies":[{"name":"sid","value":"v","domain":"d","path":"/app","secure":true,"http_only":true,"same_site":"Lax"}],"headers":{},"local_storage":{}})"},
      {R"({"cookies":[["a","b","c"],["a","b","c","/p",true,false,null]]})",
       R"(ok {"cookies":[{"name":"a","value":"b","domain":"c","path":"/","secure":false,"http_only":false,"same_site":null},{"name":"a","value":"b","domain":"c","path":"/p","secure":true,"http_only":false,"same_site":null}],"headers":{},"local_storage":{}})"},
      {R"({"cookies":[{"name":"a","value":"b","domain":"c","same_site":null}]})",
       R"(ok {"cookies":[{"name":"a","value":"b","domain":"c","path":"/","secure":false,"http_only":false,"same_site":null}],"headers":{},"local_storage":{}})"},
      {R"({"headers":{"X-A":"1","X-A":"2","Authorization":"Bearer t"}})",
       R"(ok {"cookies":[],"headers":{"Authorization":"Bearer t","X-A":"2"},"local_storage":{}})"},
      {R"({"local_storage":{"https://a.test":{"k1":"v1","k2":"v2"},"https://b.test":{},"https://a.test":{"k3":"v3"}}})",
       R"(ok {"cookies":[],"headers":{},"local_storage":{"https://a.test":{"k3":"v3"},"https://b.test":{}}})"},
      {R"([[],{"h":"v"}])", R"(ok {"cookies":[],"headers":{"h":"v"},"local_storage":{}})"},
      // Faults.
      {"null", "invalid type: null, expected struct SessionBundle at line 1 column 4"},
      {R"("s")", "invalid type: string \"s\", expected struct SessionBundle at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[[],{},{},1]", "trailing characters at line 1 column 11"},
      {R"({"headers":{},"headers":{}})", "duplicate field `headers` at line 1 column 23"},
      {R"({"headers":{"X-N":5}})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"local_storage":{"o":{"k":true}}})", "invalid type: boolean `true`, expected a string at line 1 column 31"},
      {R"({"local_storage":{"o":"v"}})", "invalid type: string \"v\", expected a map at line 1 column 25"},
      {R"({"cookies":[{"name":"a","value":"b"}]})", "missing field `domain` at line 1 column 36"},
      {R"({"cookies":[{"value":"b"}]})", "missing field `name` at line 1 column 25"},
      {R"({"cookies":[{"name":"a","value":"b","domain":"c","secure":null}]})",
       "invalid type: null, expected a boolean at line 1 column 62"},
      {R"({"cookies":[{"name":"a","value":"b","domain":"c","path":null}]})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"cookies":[{"name":"a","value":"b","domain":"c","name":"a"}]})", "duplicate field `name` at line 1 column 55"},
      {R"({"cookies":[["a","b"]]})", "invalid length 2, expected struct CookieParam with 7 elements at line 1 column 21"},
      {R"({"cookies":[["a","b","c","/",false,false,null,1]]})", "trailing characters at line 1 column 47"},
      {R"({"cookies":[5]})", "invalid type: integer `5`, expected struct CookieParam at line 1 column 13"},
      {R"({"cookies":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
  };
  // EXPECT lets later rows run after a mismatch; the streamed input identifies the row.
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.text), c.expect) << c.text;
}

TEST(SessionBundleRecord, FullExample) {
  // The two literals join with no separator, so the first must end with the comma between fields.
  const char* text =
      R"({"cookies":[{"name":"sid","value":"a=b; c","domain":".example.com","path":"/","secure":true,"http_only":true,"same_site":"Strict"}],)"
      R"("headers":{"Accept-Language":"de","X-Trace":"\u00e9"},"local_storage":{"https://example.com":{"theme":"dark","token":"t"}}})";
  auto b = SessionBundle::from_json(text);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->cookies.size(), 1u);
  EXPECT_EQ(b->cookies[0].same_site, "Strict");
  // In a raw literal the escape reaches the reader as six characters; U+00E9 must come out as its
  // two UTF-8 bytes.
  EXPECT_EQ(b->headers.at("X-Trace"), "\xC3\xA9");
  EXPECT_EQ(b->local_storage.at("https://example.com").at("theme"), "dark");
  std::string held = json::to_text(*b);
  // SessionBundle has no equality operator, so the round trip is compared as text.
  EXPECT_EQ(outcome_of(held), "ok " + held);
}

}  // namespace
}  // namespace vek::records
