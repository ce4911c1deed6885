// Skill records: defaults, the scope's two forms and messages, compact text and value forms.
#include <gtest/gtest.h>

#include "records/skill.hpp"

namespace vek::records {
namespace {

// Checks that skill records survive reading and writing, and that faulty input gives the exact
// error text and position. The tables build their inputs from a few shared JSON pieces, pass them
// through this helper for the record type under test, and compare the single string it returns:
// "ok " and the compact text, or the error. Later tests start from a filled-in SkillMeta and
// compare its compact text with its json::Value form, whose keys come out in a different order.
template <class T>
std::string outcome_of(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? "ok " + json::to_text(*r) : r.error().text();
}

// None of the trigger's fields has a default, so even an empty trigger must name all three; "{}"
// fails on the missing persona.
constexpr const char* kTrigger = R"({"persona":"","url_pattern":"","task_keywords":[]})";
// Builds a SkillMeta object from the five required fields and puts extra just before the closing
// brace, so a non-empty extra must start with its own comma. The text before the trigger is 66
// characters and the default trigger 50, so extra starts at column 117. In ,"version":-1 the
// number then ends at column 129, as the error says. Changing any of these pieces shifts the
// columns expected below.
std::string meta(std::string_view extra = "", std::string_view trigger = kTrigger) {
  return std::string(R"({"name":"n","code":"c","platform":"p","description":"d","trigger":)") + std::string(trigger) +
         std::string(extra) + "}";
}
// What meta() reads back as without extras: the four defaulted fields appear with their values,
// among them version 1 and the global scope.
constexpr const char* kMetaWritten =
    R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":"","task_keywords":[]},)"
    R"("scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1})";
// Swaps the first occurrence of from in the default text. It must occur there: otherwise find
// returns npos and replace throws std::out_of_range.
std::string meta_written(std::string_view from, std::string_view to) {
  std::string s = kMetaWritten;
  s.replace(s.find(from), from.size(), to);
  return "ok " + s;
}

// An array may stop after the trigger, its fifth element, because the rest have defaults; with
// four elements it fails, and the message still counts all nine fields. The default for stats
// covers only the whole record, so once given it needs all four of its fields. A version of 0 is
// kept and not turned into the default 1. The global scope is accepted as "global" or
// {"global":null}, but is written back as the plain string.
TEST(SkillMetaRecord, ReadsAndWritesBack) {
  // Shared end of both unknown-variant messages; the names follow the order in
  // External<SkillScope>.
  const std::string scopes = "expected `global` or `domain`";
  struct {
    // Owns its text because many rows come from meta(), whose returned string would be gone before
    // the loop if only a pointer were kept.
    std::string text;
    std::string expect;
  } cases[] = {
      {meta(), std::string("ok ") + kMetaWritten},
      {R"(["n","c","p","d",["","",[]]])", std::string("ok ") + kMetaWritten},
      {meta(R"(,"version":0)"), meta_written(R"("version":1)", R"("version":0)")},
      {meta(R"(,"scope":{"domain":"coding"},"when_to_apply":"w","stats":[3,1,true,false],"version":7,"other":[{}])"),
       meta_written(R"("scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1)",
                    R"("scope":{"domain":"coding"},"when_to_apply":"w","stats":{"success_count":3,"fail_count":1,"degraded":true,"broken_for_repair":false},"version":7)")},
      {meta(R"(,"scope":{"global":null})"), std::string("ok ") + kMetaWritten},
      {meta(R"(,"scope": { "domain" : "x" } )"), meta_written(R"("scope":"global")", R"("scope":{"domain":"x"})")},
      {meta("", R"({"task_keywords":["pdf","invoice"],"url_pattern":"*.example.com/*","persona":"clerk"})"),
       meta_written(R"({"persona":"","url_pattern":"","task_keywords":[]})",
                    R"({"persona":"clerk","url_pattern":"*.example.com/*","task_keywords":["pdf","invoice"]})")},
      // Faults.
      {meta(R"(,"version":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 129"},
      {meta(R"(,"version":null)"), "invalid type: null, expected u64 at line 1 column 131"},
      {meta("", R"({"persona":"","url_pattern":""})"), "missing field `task_keywords` at line 1 column 97"},
      {meta("", R"(["",""])"), "invalid length 2, expected struct SkillTrigger with 3 elements at line 1 column 73"},
      {meta(R"(,"scope":"domain")"), "invalid type: unit variant, expected newtype variant at line 1 column 133"},
      {meta(R"(,"scope":"Global")"), "unknown variant `Global`, " + scopes + " at line 1 column 133"},
      {meta(R"(,"scope":{"other":null})"), "unknown variant `other`, " + scopes + " at line 1 column 133"},
      {meta(R"(,"scope":null)"), "expected value at line 1 column 126"},
      {meta(R"(,"scope":7)"), "expected value at line 1 column 126"},
      {meta(R"(,"scope":{"domain":5})"), "invalid type: integer `5`, expected a string at line 1 column 136"},
      {meta(R"(,"scope":{"global":1})"), "invalid type: integer `1`, expected unit at line 1 column 136"},
      {meta(R"(,"scope":{"domain":"x","y":1})"), "expected value at line 1 column 138"},
      {R"({"name":"n","scope":{"domain":"x")", "EOF while parsing an object at line 1 column 33"},
      {R"({"name":"n","scope":)", "EOF while parsing a value at line 1 column 20"},
      {meta(R"(,"stats":{"success_count":1,"fail_count":2,"degraded":true})"), "missing field `broken_for_repair` at line 1 column 175"},
      {meta(R"(,"stats":[1,2])"), "invalid length 2, expected struct SkillStats with 4 elements at line 1 column 130"},
      {meta(R"(,"stats":5)"), "invalid type: integer `5`, expected struct SkillStats at line 1 column 126"},
      {meta(R"(,"stats":{"success_count":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 144"},
      {R"(["n","c","p","d"])", "invalid length 4, expected struct SkillMeta with 9 elements at line 1 column 17"},
      {R"({"name":"n","code":"c","platform":"p","trigger":{}})", "missing field `persona` at line 1 column 50"},
      {R"({"name":"n","code":"c","platform":"p"})", "missing field `description` at line 1 column 38"},
      {R"("skill")", "invalid type: string \"skill\", expected struct SkillMeta at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of<SkillMeta>(c.text), c.expect) << c.text;
}

// Leaves out code, the one DistilledSkill field with a default.
constexpr const char* kDistilled =
    R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"success","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";

// Unlike in SkillMeta, scope and when_to_apply are required here, so leaving out scope is a fault.
// An array needs at least seven of the eight elements, and a null code is refused because the
// default applies only when the field is absent.
TEST(DistilledSkillRecord, ReadsAndWritesBack) {
  std::string written(kDistilled);
  // The last character is the closing brace, so the defaulted code lands inside the object, after
  // trigger.
  written.insert(written.size() - 1, R"(,"code":"")");
  // The row with click() uses the x delimiter because its )" would end a plain raw literal early.
  struct {
    std::string text;
    std::string expect;
  } cases[] = {
      {kDistilled, "ok " + written},
      {R"(["n","d","w","global","success","",["","",[]]])", "ok " + written},
      {R"x(["n","d","w",{"domain":"web"},"evolution","web",["p","u",["k"]],"click()"])x",
       R"x(ok {"name":"n","description":"d","when_to_apply":"w","scope":{"domain":"web"},"source":"evolution","domain":"web","trigger":{"persona":"p","url_pattern":"u","task_keywords":["k"]},"code":"click()"})x"},
      {R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})",
       "missing field `source` at line 1 column 140"},
      {R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"success","domain":"","trigger":"x"})",
       "invalid type: string \"x\", expected struct SkillTrigger at line 1 column 111"},
      {R"(["n","d","w","global","success",""])", "invalid length 6, expected struct DistilledSkill with 8 elements at line 1 column 35"},
      {R"({"name":"n","description":"d","when_to_apply":"w","source":"s","domain":"","trigger":["","",[]]})",
       "missing field `scope` at line 1 column 96"},
      {R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"success","domain":"","trigger":["","",[]],"code":null})",
       "invalid type: null, expected a string at line 1 column 130"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of<DistilledSkill>(c.text), c.expect) << c.text;

  // Starts from a std::string because two character pointers cannot be added.
  auto list = json::read_text<std::vector<DistilledSkill>>(std::string("[") + kDistilled + "," + kDistilled + "]");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(json::to_text(*list), "[" + written + "," + written + "]");
  EXPECT_EQ(json::to_text(std::vector<DistilledSkill>{}), "[]");
  // The object is refused at its opening brace, column 1, so its missing fields are not what gets
  // reported.
  EXPECT_EQ(json::read_text<std::vector<DistilledSkill>>(R"({"name":"n"})").error().text(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

// Gives each field a value other than its default, except broken_for_repair, so a field lost on
// the way shows up in the text. The quotes and the newline in code exercise escaping.
SkillMeta full_meta() {
  SkillMeta m{.name = "fill invoice", .code = "page.fill('#total', \"42\")\n", .platform = "distilled",
              .description = "Fill the total field", .trigger = {"clerk", "https://*.example.com/*", {"invoice", "total"}}};
  m.scope = SkillScope::domain("billing");
  m.when_to_apply = "the form shows a total";
  // Positional, in declaration order: 12 successes, 3 failures, degraded, not broken_for_repair.
  // Swapping the two counts would still compile.
  m.stats = {12, 3, true, false};
  m.version = 4;
  return m;
}

TEST(SkillRecords, FullExamplesRoundTrip) {
  SkillMeta m = full_meta();
  std::string text = json::to_text(m);
  // Keys follow the order of fields(). In the raw literal, \" and \n are the JSON escapes
  // themselves, not a quote and a newline.
  EXPECT_EQ(text,
            R"({"name":"fill invoice","code":"page.fill('#total', \"42\")\n","platform":"distilled","description":"Fill the total field",)"
            R"("trigger":{"persona":"clerk","url_pattern":"https://*.example.com/*","task_keywords":["invoice","total"]},)"
            R"("scope":{"domain":"billing"},"when_to_apply":"the form shows a total",)"
            R"("stats":{"success_count":12,"fail_count":3,"degraded":true,"broken_for_repair":false},"version":4})");
  EXPECT_EQ(outcome_of<SkillMeta>(text), "ok " + text);
  EXPECT_EQ(json::to_text(m.stats), R"({"success_count":12,"fail_count":3,"degraded":true,"broken_for_repair":false})");

  // The scope's domain and the separate domain field are independent values; both are "web" here.
  DistilledSkill d{"n", "d", "w", SkillScope::domain("web"), "failure", "web", {"p", "u", {"k1", "k2"}}, "x = 1"};
  std::string dtext = json::to_text(d);
  EXPECT_EQ(outcome_of<DistilledSkill>(dtext), "ok " + dtext);
}

TEST(SkillRecords, ValueForms) {
  SkillMeta m = full_meta();
  json::Value v = json::to_value(m);
  // The value form lists keys alphabetically at each level, so code comes first and
  // broken_for_repair leads the stats, unlike in the compact record text.
  EXPECT_EQ(json::to_text(v),
            R"({"code":"page.fill('#total', \"42\")\n","description":"Fill the total field","name":"fill invoice","platform":"distilled",)"
            R"("scope":{"domain":"billing"},"stats":{"broken_for_repair":false,"degraded":true,"fail_count":3,"success_count":12},)"
            R"("trigger":{"persona":"clerk","task_keywords":["invoice","total"],"url_pattern":"https://*.example.com/*"},"version":4,)"
            R"("when_to_apply":"the form shows a total"})");
  EXPECT_TRUE(v.find("version")->is_u64());
  EXPECT_TRUE(v.find("stats")->find("degraded")->is_bool());
  // Changes m only; v was built earlier and still holds the billing domain.
  m.scope = SkillScope::global();
  EXPECT_EQ(*json::to_value(m).find("scope"), json::Value("global"));
  EXPECT_EQ(json::to_text(json::to_value(SkillTrigger{})), R"({"persona":"","task_keywords":[],"url_pattern":""})");
  // The value form reads back as the same record.
  auto back = json::read_value<SkillMeta>(v);
  ASSERT_TRUE(back) << back.error().text();
  // Compares with a fresh full_meta() because m now has a global scope.
  EXPECT_EQ(json::to_text(*back), json::to_text(full_meta()));
}

}  // namespace
}  // namespace vek::records
