// Browse scripts: the operation family told apart by "op", the session reference, and the
// script's refusal of foreign keys.
#include <gtest/gtest.h>

#include "records/browse.hpp"

namespace vek::records {
namespace {

// The script as held, written out for comparison (the system itself never writes scripts).
std::string outcome_of(std::string_view text) {
  // Goes through the public entry point and not json::read_text, so the message a caller gets is
  // what is compared.
  auto r = BrowseScript::deserialize(text);
  return r ? "ok " + json::to_text(*r) : r.error().message;
}
// The text before the list is 15 characters long, so the first operation starts at column 16. With
// an empty list the closing bracket is column 16 and `rest` starts at 17. `rest` needs its own
// leading comma.
std::string ops(std::string_view list, std::string_view rest = "") {
  return "{\"operations\":[" + std::string(list) + "]" + std::string(rest) + "}";
}
// The written script always has a `session_ref` key, with null for none, so the default here
// covers the scripts that leave it off.
std::string held(std::string_view list, std::string_view ref = "null") {
  return "ok {\"operations\":[" + std::string(list) + "],\"session_ref\":" + std::string(ref) + "}";
}

// Input keys may come in any order, even with "op" last, but are written with "op" first and then
// in field order. The rows also show defaults being filled in, such as `"timeout_ms":30000` and
// `"modifiers":[]`. A script, an operation, a cookie and a session reference can each be an array
// too; in `[[...]]` the outer array is the script and the inner one its operations.
TEST(BrowseScriptRecord, ReadsEveryKind) {
  struct {
    // Owned strings, since ops and held return temporaries.
    std::string text;
    std::string expect;
  } cases[] = {
      {R"({"operations":[]})", held("")},
      {R"({"operations":[{"op":"observe"}],"session_ref":null})", held(R"({"op":"observe"})")},
      {R"([[{"op":"observe","url":"ignored"}]])", held(R"({"op":"observe"})")},
      {R"({"session_ref":{"key":"shop"},"operations":[{"url":"about:blank","op":"navigate","extra":{"deep":[[]]}}]})",
       held(R"({"op":"navigate","url":"about:blank"})", R"({"service":null,"key":"shop"})")},
      {ops(R"({"op":"click","element_id":"e12"},{"op":"type","text":"hi","element_id":"e3"},{"op":"scroll","delta_y":-2147483648},{"op":"scroll","delta_y":2147483647})"),
       held(R"({"op":"click","element_id":"e12"},{"op":"type","element_id":"e3","text":"hi"},{"op":"scroll","delta_y":-2147483648},{"op":"scroll","delta_y":2147483647})")},
      {ops(R"({"op":"keypress","key":"Enter"},{"op":"keypress","key":"a","modifiers":["Control","Shift"]})"),
       held(R"({"op":"keypress","key":"Enter","modifiers":[]},{"op":"keypress","key":"a","modifiers":["Control","Shift"]})")},
      {ops(R"({"op":"wait","condition":"load"},{"op":"wait","condition":"x","timeout_ms":0},{"op":"wait","condition":"y","timeout_ms":18446744073709551615})"),
       held(R"({"op":"wait","condition":"load","timeout_ms":30000},{"op":"wait","condition":"x","timeout_ms":0},{"op":"wait","condition":"y","timeout_ms":18446744073709551615})")},
      {ops(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","expires":1},["d","e","f","/x",true]]})"),
       held(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","path":"/","secure":false,"http_only":false,"same_site":null},)"
            R"({"name":"d","value":"e","domain":"f","path":"/x","secure":true,"http_only":false,"same_site":null}]})")},
      {ops(R"({"op":"set_extra_headers","headers":{"X-A":"1","X-A":"2"}},{"op":"set_extra_headers","headers":{}})"),
       held(R"({"op":"set_extra_headers","headers":{"X-A":"2"}},{"op":"set_extra_headers","headers":{}})")},
      {ops(R"({"items":{"k":"v"},"origin":"https://a.test","op":"set_local_storage"})"),
       held(R"({"op":"set_local_storage","origin":"https://a.test","items":{"k":"v"}})")},
      {ops(R"(["navigate","about:blank"],["wait","idle"],["wait","idle",5],["observe"],["keypress","k"],["type","e","t"],["set_extra_headers",{"h":"v"}])"),
       held(R"({"op":"navigate","url":"about:blank"},{"op":"wait","condition":"idle","timeout_ms":30000},{"op":"wait","condition":"idle","timeout_ms":5},)"
            R"({"op":"observe"},{"op":"keypress","key":"k","modifiers":[]},{"op":"type","element_id":"e","text":"t"},{"op":"set_extra_headers","headers":{"h":"v"}})")},
      {ops("", R"(,"session_ref":["vault",  "k"])"), held("", R"({"service":"vault","key":"k"})")},
      {ops("", R"(,"session_ref":{"service":null,"key":"k","note":1})"), held("", R"({"service":null,"key":"k"})")},
      {R"([[{"op":"observe"}],{"key":"k","service":"s"}])", held(R"({"op":"observe"})", R"({"service":"s","key":"k"})")},
  };
  // The failing row is known only by its text, so that is printed with the mismatch.
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.text), c.expect) << c.text;
}

// Positions inside an operation follow two rules. A fault in the tag is reported where it stands:
// a second "op" at its own end, column 36. A fault in the other fields is reported at the end of
// the operation, since they are taken up only when all of it has been read: in
// `{"op":"click","element_id":5}` the 5 is column 43 but the message says 44, the closing brace.
// The session reference has no tag, and a repeated `key` there is reported at the key itself.
TEST(BrowseScriptRecord, Faults) {
  // Lists the kinds in the order of the kinds table, so a new kind has to be added here too.
  const std::string kinds =
      "expected one of `navigate`, `observe`, `click`, `type`, `scroll`, `keypress`, `wait`, `set_cookies`, "
      "`set_extra_headers`, `set_local_storage`";
  // Lengths in the array form don't count the tag: `["type","e"]` has length 1 of 2. When elements
  // are short, the message gives the full number of fields, defaulted ones included, so `["wait"]`
  // is told 2 although one would do. Extra elements get a different wording, "expected 2 elements
  // in sequence".
  struct {
    std::string text;
    // The complete message is compared, so a row fails on a shifted column as well as on changed
    // wording. Numbers are shown as read, which is why `1e2` appears as `100.0`.
    std::string expect;
  } cases[] = {
      {ops(R"({"op":"observe"})", R"(,"x":1)"), "unknown field `x`, expected `operations` or `session_ref` at line 1 column 36"},
      {R"({"x":{"deep":1},"operations":[]})", "unknown field `x`, expected `operations` or `session_ref` at line 1 column 4"},
      {R"({"session_ref":null})", "missing field `operations` at line 1 column 20"},
      {ops("", R"(,"operations":[])"), "duplicate field `operations` at line 1 column 29"},
      {"[]", "invalid length 0, expected struct BrowseScript with 2 elements at line 1 column 2"},
      {"[[],null,1]", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct BrowseScript at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {ops("") + " []", "trailing characters at line 1 column 19"},
      {ops(R"({"op":"Navigate"})"), "unknown variant `Navigate`, " + kinds + " at line 1 column 31"},
      {ops(R"({"op":0})"), "invalid type: integer `0`, expected variant identifier at line 1 column 22"},
      {ops(R"({"op":"navigate","op":"navigate"})"), "duplicate field `op` at line 1 column 36"},
      {ops(R"({"url":"x"})"), "missing field `op` at line 1 column 26"},
      {ops("[]"), "missing field `op` at line 1 column 17"},
      {ops(R"("observe")"), "invalid type: string \"observe\", expected internally tagged enum BrowseOp at line 1 column 24"},
      {ops(R"({"op":"navigate"})"), "missing field `url` at line 1 column 32"},
      {ops(R"({"op":"type","element_id":"e"})"), "missing field `text` at line 1 column 45"},
      {ops(R"({"op":"type"})"), "missing field `element_id` at line 1 column 28"},
      {ops(R"({"op":"set_local_storage","items":{}})"), "missing field `origin` at line 1 column 52"},
      {ops(R"({"op":"click","element_id":5})"), "invalid type: integer `5`, expected a string at line 1 column 44"},
      {ops(R"({"op":"scroll","delta_y":2147483648})"), "invalid value: integer `2147483648`, expected i32 at line 1 column 51"},
      {ops(R"({"op":"scroll","delta_y":-2147483649})"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 52"},
      {ops(R"({"op":"scroll","delta_y":120.0})"), "invalid type: floating point `120.0`, expected i32 at line 1 column 46"},
      {ops(R"({"op":"scroll","delta_y":1e2})"), "invalid type: floating point `100.0`, expected i32 at line 1 column 44"},
      {ops(R"({"op":"wait","condition":"c","timeout_ms":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {ops(R"({"op":"wait","condition":"c","timeout_ms":1.5})"), "invalid type: floating point `1.5`, expected u64 at line 1 column 61"},
      {ops(R"({"op":"wait","condition":"c","timeout_ms":null})"), "invalid type: null, expected u64 at line 1 column 62"},
      {ops(R"({"op":"keypress","key":"a","modifiers":null})"), "invalid type: null, expected a sequence at line 1 column 59"},
      {ops(R"({"op":"set_extra_headers","headers":{"a":5}})"), "invalid type: integer `5`, expected a string at line 1 column 59"},
      {ops(R"({"op":"set_cookies","cookies":[{"name":"a"}]})"), "missing field `value` at line 1 column 60"},
      {ops(R"({"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"c","secure":null}]})"),
       "invalid type: null, expected a boolean at line 1 column 99"},
      {ops(R"({"op":"click","element_id":"a","element_id":"b"})"), "duplicate field `element_id` at line 1 column 63"},
      {ops(R"(["type","e"])"), "invalid length 1, expected struct variant BrowseOp::Type with 2 elements at line 1 column 27"},
      {ops(R"(["type"])"), "invalid length 0, expected struct variant BrowseOp::Type with 2 elements at line 1 column 23"},
      {ops(R"(["wait"])"), "invalid length 0, expected struct variant BrowseOp::Wait with 2 elements at line 1 column 23"},
      {ops(R"(["navigate"])"), "invalid length 0, expected struct variant BrowseOp::Navigate with 1 element at line 1 column 27"},
      {ops(R"(["set_local_storage","o"])"),
       "invalid length 1, expected struct variant BrowseOp::SetLocalStorage with 2 elements at line 1 column 40"},
      {ops(R"(["observe",1])"), "invalid length 1, expected 0 elements in sequence at line 1 column 28"},
      {ops(R"(["navigate","u","v"])"), "invalid length 2, expected 1 element in sequence at line 1 column 35"},
      {ops(R"(["wait","c",1,2])"), "invalid length 3, expected 2 elements in sequence at line 1 column 31"},
      {ops(R"([1])"), "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
      {ops("", R"(,"session_ref":{"service":"svc"})"), "missing field `key` at line 1 column 48"},
      {ops("", R"(,"session_ref":[])"), "invalid length 1, expected struct SessionRef with 2 elements at line 1 column 33"},
      {ops("", R"(,"session_ref":["svc"])"), "invalid length 1, expected struct SessionRef with 2 elements at line 1 column 38"},
      {ops("", R"(,"session_ref":"k")"), "invalid type: string \"k\", expected struct SessionRef at line 1 column 34"},
      {ops("", R"(,"session_ref":{"key":"a","key":"b"})"), "duplicate field `key` at line 1 column 47"},
      {ops("", R"(,"session_ref":{"service":1,"key":"k"})"), "invalid type: integer `1`, expected a string at line 1 column 43"},
  };
  // An accepted text would give a string starting with "ok ", so a fault that stops being one
  // fails its row too.
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.text), c.expect) << c.text;
}

// Uses each kind once in one indented script, with the session reference placed before the
// operations, to show that line breaks and key order don't matter.
TEST(BrowseScriptRecord, FullExample) {
  const char* text = R"({
    "session_ref": {"service": "vek-runtime", "key": "shop-login"},
    "operations": [
      {"op": "set_cookies", "cookies": [{"name": "sid", "value": "v", "domain": ".shop.test", "secure": true, "same_site": "Lax"}]},
      {"op": "set_extra_headers", "headers": {"Accept-Language": "en"}},
      {"op": "set_local_storage", "origin": "https://shop.test", "items": {"cart": "[]"}},
      {"op": "navigate", "url": "https://shop.test/"},
      {"op": "wait", "condition": "network_idle", "timeout_ms": 10000},
      {"op": "observe"},
      {"op": "click", "element_id": "e4"},
      {"op": "type", "element_id": "e7", "text": "socks"},
      {"op": "keypress", "key": "Enter", "modifiers": ["Shift"]},
      {"op": "scroll", "delta_y": -600}
    ]
  })";
  // Kept as a record here, unlike in the tables, so that the held values can be checked directly
  // and not only through the writer.
  auto s = BrowseScript::deserialize(text);
  ASSERT_TRUE(s) << s.error().message;
  // An ASSERT, because the checks below index fixed positions up to 9 and a shorter list would be
  // read out of bounds.
  ASSERT_EQ(s->operations.size(), 10u);
  // Variant indexes in script order: set_cookies is 7, set_extra_headers 8, navigate 0. Each
  // number from 0 to 9 appears once, so an alternative moved in the variant is noticed here.
  const size_t kinds[] = {7, 8, 9, 0, 6, 1, 2, 3, 5, 4};
  for (size_t i = 0; i < s->operations.size(); ++i) EXPECT_EQ(s->operations[i].kind.index(), kinds[i]) << i;
  // Stops the test before the reference is dereferenced while empty.
  ASSERT_TRUE(s->session_ref);
  // `service` is optional, and comparing it with a string also fails when it is none. The value
  // equals the store's default name, yet it is held because the script gave it.
  EXPECT_EQ(s->session_ref->service, "vek-runtime");
  EXPECT_EQ(s->session_ref->key, "shop-login");
  // std::get throws if the operation holds another kind, so a wrong index ends the test here.
  EXPECT_EQ(std::get<BrowseOp::Scroll>(s->operations[9].kind).delta_y, -600);
  // Differs from the default 30000, which proves that the script's own value was kept.
  EXPECT_EQ(std::get<BrowseOp::Wait>(s->operations[4].kind).timeout_ms, 10000u);
  EXPECT_EQ(std::get<BrowseOp::SetCookies>(s->operations[0].kind).cookies[0].same_site, "Lax");
  // What was read is held whole: its compact form reads back the same.
  std::string again = json::to_text(*s);
  // The first writing has already filled in defaults, such as the cookie's path, so a second
  // reading and writing must give exactly the same text.
  EXPECT_EQ(outcome_of(again), "ok " + again);
}

}  // namespace
}  // namespace vek::records
