// Trace events read from `events_json`, and the consolidation report as text and as a value.
#include <gtest/gtest.h>

#include <cmath>

#include "records/trace.hpp"

namespace vek::records {
namespace {

// A readable account of an event, absent fields shown as "-".
std::string describe(const TraceEvent& e) {
  // A present value is shown as JSON text, so strings keep their quotes and a whole double shows
  // its type: 12 becomes 12.0. The quotes also tell an absent field from the string "-".
  auto opt = [](const auto& o) { return o ? json::to_text(*o) : std::string("-"); };
  // `kind` and `data` are not optional, so they bypass `opt`: a missing kind leaves nothing before
  // the first bar, and missing data prints null, the same as an explicit null.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", e.kind, opt(e.action_id), opt(e.tool), json::to_text(e.data),
                     opt(e.duration_ms), opt(e.state_before), opt(e.state_after), opt(e.reward));
}

// Since fields may be absent, {} and [] both read as an event of defaults, and an array may stop
// early: ["action_failed","a2"] sets just the first two. Null suits the optional fields and
// `data`, but not `kind`. A ninth array value has no field and is refused at its own column, 42.
TEST(TraceEventRecord, ReadsEventLists) {
  // Repeats are treated by level: a second `kind` in an event is a fault, reported at the end of
  // that key, while a repeated key inside `state_before` keeps the last value, so {"k":1,"k":2}
  // gives {"k":2}.
  struct {
    const char* text;
    const char* expect;  // the events described, one per line, or the read error
  } cases[] = {
      {"[]", ""},
      {"[{}]", "|-|-|null|-|-|-|-\n"},
      {"[[]]", "|-|-|null|-|-|-|-\n"},
      {R"([{"kind":"action_succeeded","action_id":"a1","tool":"fs.read","data":{"output":"x","error":null},"duration_ms":12,)"
       R"("state_before":{"k":1,"k":2},"state_after":{"k":{"b":1,"a":0}},"reward":-0.5,"extra":[[[]]]}])",
       R"(action_succeeded|"a1"|"fs.read"|{"error":null,"output":"x"}|12.0|{"k":2}|{"k":{"a":0,"b":1}}|-0.5)"
       "\n"},
      {R"([{"tool":null,"action_id":null,"duration_ms":null,"state_before":null,"state_after":null,"reward":null,"data":null}])",
       "|-|-|null|-|-|-|-\n"},
      {R"([["action_failed","a2"],["policy_violation",null,"t",[1],1e16,{},{},1]])",
       "action_failed|\"a2\"|-|null|-|-|-|-\npolicy_violation|-|\"t\"|[1]|1e16|{}|{}|1.0\n"},
      // Faults.
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[5]", "invalid type: integer `5`, expected struct TraceEvent at line 1 column 2"},
      {R"([{"duration_ms":"12"}])", "invalid type: string \"12\", expected f64 at line 1 column 20"},
      {R"([{"state_before":[]}])", "invalid type: sequence, expected a map at line 1 column 18"},
      {R"([{"kind":null}])", "invalid type: null, expected a string at line 1 column 13"},
      {R"([{"kind":"a","kind":"b"}])", "duplicate field `kind` at line 1 column 19"},
      {R"([["k",null,null,null,null,null,null,null,1]])", "trailing characters at line 1 column 42"},
      {"[{}] []", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = read_trace_events(c.text);
    std::string got;
    if (r) {
      for (const auto& e : *r) got += describe(e) + "\n";
    } else {
      // Here `message` already contains the line and column, as the expected texts show.
      got = r.error().message;
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(TraceEventRecord, FullExampleRoundTrip) {
  // The input is already in the writer's form, with fields in record order, sorted members in
  // `data` and no spaces, so the result can be compared byte for byte.
  const char* text =
      R"({"kind":"action_failed","action_id":"a1b2c3d4e5f6","tool":"http.get","data":{"error":"timeout","output":null},)"
      R"("duration_ms":1500.25,"state_before":{"n":1},"state_after":{"n":2,"s":[true]},"reward":-1e-7})";
  auto r = json::read_text<TraceEvent>(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::to_text(*r), text);
}

ConsolidationReport full_report() {
  // The numbers all differ, so two fields swapped in the record's table would change the text.
  return {.expired_pruned = 1,
          .superseded_gc = 2,
          .stale_embeddings_removed = 3,
          .nodes_embedded = 4,
          .domains_evolved = {"billing", "web"},
          .total_nodes = 120,
          .total_edges = 340,
          .embedding_coverage = 0.75,
          .trajectory_insights = 5,
          .model_insights = 6,
          .turns_compacted = 7,
          .summaries_created = 8,
          .conv_facts_extracted = 9};
}

TEST(ConsolidationReportRecord, TextAndValueForms) {
  ConsolidationReport r = full_report();
  EXPECT_EQ(json::to_text(r),
            R"({"expired_pruned":1,"superseded_gc":2,"stale_embeddings_removed":3,"nodes_embedded":4,"domains_evolved":["billing","web"],)"
            R"("total_nodes":120,"total_edges":340,"embedding_coverage":0.75,"trajectory_insights":5,"model_insights":6,)"
            R"("turns_compacted":7,"summaries_created":8,"conv_facts_extracted":9})");
  // Going through a json::Value sorts the names, so `conv_facts_extracted` moves from last to
  // first while the values stay the same.
  EXPECT_EQ(json::to_text(json::to_value(r)),
            R"({"conv_facts_extracted":9,"domains_evolved":["billing","web"],"embedding_coverage":0.75,"expired_pruned":1,)"
            R"("model_insights":6,"nodes_embedded":4,"stale_embeddings_removed":3,"summaries_created":8,"superseded_gc":2,)"
            R"("total_edges":340,"total_nodes":120,"trajectory_insights":5,"turns_compacted":7})");
  // The text form reads back to the same report (the record has no reader of its own in use).
  auto back = json::read_text<ConsolidationReport>(json::to_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), json::to_text(r));

  ConsolidationReport empty{};
  // NaN has no JSON form and becomes null in both the text and the value; the other fields show
  // their zero or empty defaults.
  empty.embedding_coverage = std::nan("");
  EXPECT_EQ(json::to_text(empty),
            R"({"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,"domains_evolved":[],)"
            R"("total_nodes":0,"total_edges":0,"embedding_coverage":null,"trajectory_insights":0,"model_insights":0,)"
            R"("turns_compacted":0,"summaries_created":0,"conv_facts_extracted":0})");
  json::Value v = json::to_value(empty);
  EXPECT_TRUE(v.find("embedding_coverage")->is_null());
  EXPECT_TRUE(v.find("total_nodes")->is_u64());
  EXPECT_TRUE(v.find("domains_evolved")->is_array());
  // A whole number in a double field stays floating point in the value and does not turn into an
  // integer like the counts.
  empty.embedding_coverage = 1;
  EXPECT_TRUE(json::to_value(empty).find("embedding_coverage")->is_f64());
}

TEST(RecordValues, FieldWriters) {
  // A 32-bit float widens exactly; non-finite values become null.
  EXPECT_EQ(json::to_text(json::to_value(0.25f)), "0.25");
  // Widening keeps the exact value of the float nearest to 0.1, and as a double that needs 17
  // digits. 0.25 is a power of two, so it has no such tail.
  EXPECT_EQ(json::to_text(json::to_value(0.1f)), "0.10000000149011612");
  EXPECT_TRUE(json::to_value(std::numeric_limits<float>::infinity()).is_null());
  std::optional<std::string> none, some = "s";
  EXPECT_TRUE(json::to_value(none).is_null());
  EXPECT_EQ(json::to_value(some), json::Value("s"));
  // Both levels are given out of order, and both come out sorted by key.
  std::map<std::string, json::Value> m{{"b", json::Value::object({{"y", 1}, {"x", 2}})}, {"a", true}};
  EXPECT_EQ(json::to_text(json::to_value(m)), R"({"a":true,"b":{"x":2,"y":1}})");
}

}  // namespace
}  // namespace vek::records
