// Routing, classification, outcome, key usage and token usage records: the written member order
// and layout, non-finite figures, and the outcome profile reader with its exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/model_json.hpp"
#include "records/routing.hpp"

namespace vek::records {
namespace {

// Pins the exact JSON text of the routing and usage records, because member order, number style
// and indentation are all part of what is compared. Records are built by hand, written, and
// matched against literal strings. Profiles also make the return trip, through both the object
// form and the positional array form, and faulty ones must yield an exact message. The NaN defined
// here stands for a figure that could not be computed, which the writer must turn into null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The record is filled by position, so moving a member of RoutingDecision breaks this initializer
// as well as the expected text. The enumerator explicit_ must appear as "explicit", since the name
// comes from the Enum table and not from the C++ identifier.
TEST(RoutingDecisionWrite, CompactInDeclarationOrder) {
  RoutingDecision d{"qwen/qwen3-0.6b:q8_0",
                    "Qwen3-0.6B",
                    TaskKind::code,
                    TaskComplexity::complex,
                    "best profile",
                    RoutingStrategy::explicit_,
                    0.85,
                    {"a", "b"},
                    32768,
                    true};
  EXPECT_EQ(d.serialize(),
            R"({"model_id":"qwen/qwen3-0.6b:q8_0","model_name":"Qwen3-0.6B","task":"code","complexity":"complex",)"
            R"("reason":"best profile","strategy":"explicit","predicted_quality":0.85,"fallbacks":["a","b"],)"
            R"("context_length":32768,"needs_compaction":true})");
  // A model the registry lacks: its id as the name, no context; a figure that is not finite as null.
  RoutingDecision unknown{
      "gone", "gone", TaskKind::generate, TaskComplexity::simple, "", RoutingStrategy::exploration, kNaN, {}, 0, false};
  // Text is compared here because NaN is unequal to itself, so comparing two such records with
  // operator== would give false.
  EXPECT_EQ(unknown.serialize(),
            R"({"model_id":"gone","model_name":"gone","task":"generate","complexity":"simple","reason":"",)"
            R"("strategy":"exploration","predicted_quality":null,"fallbacks":[],"context_length":0,)"
            R"("needs_compaction":false})");
  // A large figure switches to exponent form with an explicit plus sign. Searching for the one
  // member keeps this check independent of the rest of the record.
  RoutingDecision large = d;
  large.predicted_quality = 1e16;
  EXPECT_NE(large.serialize().find(R"("predicted_quality":1e+16)"), std::string::npos);
  // An enum written on its own is a complete document, a quoted name, which is the same form it
  // takes as a member.
  EXPECT_EQ(to_model_text(TaskKind::reasoning), "\"reasoning\"");
  EXPECT_EQ(to_model_text(TaskComplexity::medium), "\"medium\"");
  EXPECT_EQ(to_model_text(RoutingStrategy::profile_based), "\"profile_based\"");
}

// A whole-number score keeps its decimal point (1.0, not 1), a small one uses an exponent without
// padding (1e-6), and NaN becomes null. The empty list must still give an array.
TEST(ClassifyResultWrite, TextAndValues) {
  ClassifyResult r{"spam", 0.25};
  EXPECT_EQ(r.serialize(), R"({"label":"spam","score":0.25})");
  EXPECT_EQ(ClassifyResult({"x", 1.0}).serialize(), R"({"label":"x","score":1.0})");
  EXPECT_EQ(ClassifyResult({"x", kNaN}).serialize(), R"({"label":"x","score":null})");
  EXPECT_EQ(r.to_value(), json::Value::object({{"label", "spam"}, {"score", 0.25}}));
  EXPECT_EQ(to_model_text(classifications_to_json_array({r, {"ham", 1e-6}})),
            R"([{"label":"spam","score":0.25},{"label":"ham","score":1e-6}])");
  EXPECT_EQ(to_model_text(classifications_to_json_array({})), "[]");
}

// Shared fixture in which no figure is NaN, so that equality after a round trip is meaningful. The
// task counts add up to the totals: 7 + 3 calls, 6 + 3 successes, 1 + 0 failures.
ModelProfile sample_profile() {
  ModelProfile p;
  p.model_id = "m1";
  p.total_calls = 10;
  p.success_count = 9;
  p.fail_count = 1;
  p.total_latency_ms = 12345;
  p.total_input_tokens = 1000;
  p.total_output_tokens = 500;
  // "generate" is inserted before "code", yet the expected text has "code" first, because std::map
  // iterates in key order.
  p.task_stats["generate"] = {7, 6, 1, 250.5, 0.75};
  p.task_stats["code"] = {3, 3, 0, 100.0, 0.9};
  p.ema_quality = 0.8;
  // Written as 0.00001, whereas the 1e-6 score in the classification test takes exponent form, so
  // the two values together pin where the notation changes.
  p.quality_per_1k_tokens = 0.00001;
  p.updated_at = 1700000000;
  return p;
}

TEST(ModelProfileWrite, CompactAndPrettyRoundTrip) {
  ModelProfile p = sample_profile();
  std::string text = p.serialize();
  EXPECT_EQ(text,
            R"({"model_id":"m1","total_calls":10,"success_count":9,"fail_count":1,"total_latency_ms":12345,)"
            R"("total_input_tokens":1000,"total_output_tokens":500,"task_stats":{"code":{"calls":3,"successes":3,)"
            R"("failures":0,"avg_latency_ms":100.0,"ema_quality":0.9},"generate":{"calls":7,"successes":6,)"
            R"("failures":1,"avg_latency_ms":250.5,"ema_quality":0.75}},"ema_quality":0.8,)"
            R"("quality_per_1k_tokens":0.00001,"updated_at":1700000000})");
  // Checks both directions: the record read back equals the original, and writing it again gives
  // the same bytes.
  auto back = ModelProfile::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->serialize(), text);

  // Untouched counters are written as zeros and an empty task map as {}, so no member is dropped
  // for holding its default.
  ModelProfile fresh;
  fresh.model_id = "new";
  fresh.ema_quality = kNaN;
  const char* const pretty = R"([
  {
    "model_id": "new",
    "total_calls": 0,
    "success_count": 0,
    "fail_count": 0,
    "total_latency_ms": 0,
    "total_input_tokens": 0,
    "total_output_tokens": 0,
    "task_stats": {},
    "ema_quality": null,
    "quality_per_1k_tokens": 0.0,
    "updated_at": 0
  }
])";
  EXPECT_EQ(serialize_profiles_pretty({fresh}), pretty);
  EXPECT_EQ(serialize_profiles_pretty({}), "[]");

  // Two equal profiles share one model_id, and both must survive: the list reader neither merges
  // nor rejects duplicates.
  std::string file = serialize_profiles_pretty({p, sample_profile()});
  auto list = ModelProfile::deserialize_list(file);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector{p, sample_profile()}));
  EXPECT_EQ(serialize_profiles_pretty(*list), file);
}

TEST(ModelProfileRead, DefaultsAndErrors) {
  // Leaves out the three defaulted members, gives a TaskStats as an array, uses integers for
  // floating-point figures, and adds an unknown member that must be skipped together with its
  // nested value.
  auto p = ModelProfile::deserialize(
      R"({"model_id":"m","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,)"
      R"("task_stats":{"embed":[1,1,0,5,1]},"ema_quality":1,"updated_at":2,"extra":[{}]})");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->total_input_tokens, 0u);
  EXPECT_EQ(p->total_output_tokens, 0u);
  EXPECT_EQ(p->quality_per_1k_tokens, 0.0);
  EXPECT_EQ(p->ema_quality, 1.0);
  EXPECT_EQ(p->task_stats.at("embed"), (TaskStats{1, 1, 0, 5.0, 1.0}));
  // An array supplies the members by position in field-table order, so all eleven are given here
  // and the last one, 9, lands in updated_at.
  auto arr = ModelProfile::deserialize(R"(["m",1,2,3,4,5,6,{},0.5,0.1,9])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->updated_at, 9u);
  // The sixth element belongs to total_input_tokens. A defaulted member is not skipped over when
  // the type does not fit, so the map is an error, reported at column 14 where its brace opens.
  EXPECT_EQ(ModelProfile::deserialize(R"(["m",1,2,3,4,{},0.5])").error().message,
            "invalid type: map, expected u64 at line 1 column 14");

  // Holds the five leading required members and stays open, so a case appends only what it tests.
  // Of the members still to come, task_stats, ema_quality and updated_at are required. The
  // duplicate total_calls case omits them all and still expects the duplicate message, so that
  // fault is reported first. In the array cases the length names the first missing required
  // position: five elements give 7, because positions 5 and 6 have defaults and task_stats is at
  // 7.
  const std::string head = R"({"model_id":"m","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,)";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {head + R"("task_stats":{},"ema_quality":0.5})", "missing field `updated_at`"},
      {head + R"("ema_quality":0.5,"updated_at":1})", "missing field `task_stats`"},
      {R"({"updated_at":1})", "missing field `model_id`"},
      {head +
           R"("task_stats":{"generate":{"calls":1,"successes":1,"failures":0,"ema_quality":1}},"ema_quality":0.5,"updated_at":1})",
       "missing field `avg_latency_ms`"},
      {head + R"("task_stats":{"generate":[1,1]},"ema_quality":0.5,"updated_at":1})",
       "invalid length 2, expected struct TaskStats with 5 elements"},
      {head + R"("task_stats":{"generate":"x"},"ema_quality":0.5,"updated_at":1})",
       "invalid type: string \"x\", expected struct TaskStats"},
      {head + R"("task_stats":[],"ema_quality":0.5,"updated_at":1})", "invalid type: sequence, expected a map"},
      {head + R"("task_stats":{},"ema_quality":"high","updated_at":1})", "invalid type: string \"high\", expected f64"},
      {head + R"("task_stats":{},"ema_quality":0.5,"updated_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {head + R"("task_stats":{},"ema_quality":0.5,"updated_at":1e16})",
       "invalid type: floating point `1e+16`, expected u64"},
      {head + R"("task_stats":{},"ema_quality":0.5,"updated_at":-1})", "invalid value: integer `-1`, expected u64"},
      {head + R"("total_calls":2})", "duplicate field `total_calls`"},
      {R"(["m",1,2,3,4])", "invalid length 7, expected struct ModelProfile with 11 elements"},
      {R"(["m",1,2,3,4,0,0,{},0.5,0])", "invalid length 10, expected struct ModelProfile with 11 elements"},
      {R"("profile")", "invalid type: string \"profile\", expected struct ModelProfile"},
  };
  for (const auto& c : cases) {
    // read_text gives the bare message, while ModelProfile::deserialize would add the line and
    // column to it.
    auto r = json::read_text<ModelProfile>(c.text, kModelNumbers);
    // The placeholder makes an unexpected success show up as a mismatch, without asking a
    // successful result for its error.
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.message) << c.text;
  }
  // Every message from the file carries its position; a bad profile fails the whole file.
  auto bad = ModelProfile::deserialize_list("[\n" + sample_profile().serialize() + ",\n{\"updated_at\":1}]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "missing field `model_id` at line 3 column 16");
}

// The first record's trailing 2 is in_flight; with the 7 set on the second, it proves that a
// nonzero count is still left out of the text.
TEST(KeyUsageStatsWrite, PrettyAtTheWritersDepth) {
  KeyUsageStats used{"OPENAI_API_KEY[1]", 5, 3, 1, 1, 900, 120, 80, 1700000100, 1700000200, 2};
  KeyUsageStats never;
  never.env_var = "ANTHROPIC_API_KEY";
  never.in_flight = 7;  // in memory only

  std::string out;
  json::Writer w(out, kModelNumbers, true);
  // An object and an array are opened first, so the records start at depth two. Their braces must
  // be indented by four blanks and their members by six, which shows that serialize continues at
  // the writer's current level and does not restart at the margin.
  w.begin_object();
  w.key("https://api.example/v1");
  w.begin_array();
  used.serialize(w);
  never.serialize(w);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({
  "https://api.example/v1": [
    {
      "env_var": "OPENAI_API_KEY[1]",
      "total_requests": 5,
      "successes": 3,
      "failures": 1,
      "rate_limits": 1,
      "total_latency_ms": 900,
      "total_input_tokens": 120,
      "total_output_tokens": 80,
      "last_rate_limit_at": 1700000100,
      "last_success_at": 1700000200
    },
    {
      "env_var": "ANTHROPIC_API_KEY",
      "total_requests": 0,
      "successes": 0,
      "failures": 0,
      "rate_limits": 0,
      "total_latency_ms": 0,
      "total_input_tokens": 0,
      "total_output_tokens": 0,
      "last_rate_limit_at": 0,
      "last_success_at": 0
    }
  ]
})");
}

// The same record has two layouts: sorted by key when it passes through a json::Value, and in
// field-table order when written directly. Swapping one route for the other would change the text.
TEST(InferenceUsageWrite, ValueInKeyOrder) {
  InferenceUsage u{120, 30, 150, 32768};
  json::Value v = u.serialize();
  EXPECT_EQ(to_model_text(v),
            R"({"completion_tokens":30,"context_window":32768,"prompt_tokens":120,"total_tokens":150})");
  // Declared order when written directly.
  EXPECT_EQ(to_model_text(u),
            R"({"prompt_tokens":120,"completion_tokens":30,"total_tokens":150,"context_window":32768})");
}

}  // namespace
}  // namespace vek::records
