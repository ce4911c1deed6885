// Agent specifications, outputs, outcomes and the pattern results: forms read, messages, layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/agent.hpp"
#include "records/patterns.hpp"

namespace vek::records {
namespace {

// Checks the JSON forms of the agent records and pattern results by comparing whole strings, so a
// changed key order, number format or error column fails a row. The template below reads a text
// into T and writes it straight back, or gives the read error, and the record tables compare that
// one string. with_head builds texts from a shared head of members, and full_output supplies the
// filled-in record that the round-trip and pattern tests both use. The later tests call the named
// readers, whose messages put a context before the read error.
template <class T>
std::string outcome_of(std::string_view text) {
  // A row sees the record only through the writer, so it also pins the defaults filled in on
  // reading: a spec without `cache_control` comes back with `"cache_control":false`.
  auto r = json::read_text<T>(text);
  // The "ok " mark keeps a written record apart from an error text. The round-trip tests put the
  // same mark before their own text to compare.
  return r ? "ok " + json::to_text(*r) : r.error().text();
}

// Both members are bare pointers, so a row has to be made of string literals. Tables whose texts
// are built at run time declare their own row type with std::string instead.
struct Case {
  const char* text;
  const char* expect;  // "ok " and the text written back, or the read error
};

// Five members without the braces, 65 characters long. After the opening brace, whatever with_head
// appends starts at column 67, which is how the columns in the faults are worked out: in
// `,"turns":2` the comma is column 67 and the repeated key ends at column 74.
constexpr const char* kHead = R"("name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12)";
// `rest` is pasted in unchanged, so it must bring its own leading comma. An empty `rest` gives the
// smallest object used here that reads without a fault.
std::string with_head(std::string_view rest) { return std::string("{") + kHead + std::string(rest) + "}"; }

// The accepted rows show which members may be absent and how they are written. `error` is written
// even when null, while `outcome` and `tokens` are left out when absent or null. An empty `tokens`
// object is not absent: it is written with three zeros. In array form the six leading elements
// must be there, `error` included, so five elements fail with "invalid length 5" although the
// message speaks of 8.
TEST(AgentOutputRecord, ReadsAndWritesBack) {
  // Further rules the rows hold: times are written in UTC, so 05:04:05+02:00 becomes 03:04:05Z; a
  // status may be a plain string or an object with a null value, and is written as the string;
  // keys inside `data` come out sorted; unknown members such as `extra` are skipped.
  struct {
    // Owned, because with_head returns a temporary string: a pointer into it would dangle once the
    // table is built.
    std::string text;
    // A column names the last character taken in when the fault was found. `{"name":"a"}` has 12
    // characters, and its missing `answer` is noticed only at the closing brace, column 12.
    const char* expect;
  } cases[] = {
      {with_head(""), R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null})"},
      {with_head(R"(,"error":null,"outcome":null,"tokens":null,"extra":{"deep":[1]})"),
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null})"},
      {with_head(R"(,"tokens":{})"),
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null,"tokens":{"input_tokens":0,"output_tokens":0,"cost_usd":0.0}})"},
      {with_head(R"(,"tokens":[5])"),
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null,"tokens":{"input_tokens":5,"output_tokens":0,"cost_usd":0.0}})"},
      {with_head(R"(,"error":"boom","tokens":{"cost_usd":1e-7,"output_tokens":18446744073709551615})"),
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":"boom","tokens":{"input_tokens":0,"output_tokens":18446744073709551615,"cost_usd":1e-7}})"},
      {R"(["a","x",1,0,12,null])", R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null})"},
      {R"(["a","x",1,0,1e16,"e",null,[1,2,0.5]])",
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1e16,"error":"e","tokens":{"input_tokens":1,"output_tokens":2,"cost_usd":0.5}})"},
      {with_head(R"(,"outcome":{"status":{"give_up":null},"summary":"s","evidence":[["tool_result","d",null],{"kind":"evaluator","description":"e","data":{"b":1,"a":[2]}}],"metrics":[1,2,3.5,4,5,6],"timestamp":"2024-05-06T05:04:05+02:00"})"),
       R"(ok {"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null,"outcome":{"status":"give_up","summary":"s","evidence":[{"kind":"tool_result","description":"d","data":null},{"kind":"evaluator","description":"e","data":{"a":[2],"b":1}}],"metrics":{"turns":1,"tool_calls":2,"duration_ms":3.5,"retries":4,"actions_succeeded":5,"actions_failed":6},"timestamp":"2024-05-06T03:04:05Z"}})"},
      // Faults.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a"})", "missing field `answer` at line 1 column 12"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0})", "missing field `duration_ms` at line 1 column 50"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {R"(["a","x",1,0,12])", "invalid length 5, expected struct AgentOutput with 8 elements at line 1 column 16"},
      {R"(["a","x",1,0,12,null,null,null,1])", "trailing characters at line 1 column 32"},
      {R"("a")", "invalid type: string \"a\", expected struct AgentOutput at line 1 column 3"},
      {with_head(R"(,"turns":2)"), "duplicate field `turns` at line 1 column 74"},
      {R"({"name":"a","answer":"x","turns":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"name":"a","answer":"x","turns":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"name":"a","answer":"x","turns":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 36"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":null})",
       "invalid type: null, expected f64 at line 1 column 68"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":"12"})",
       "invalid type: string \"12\", expected f64 at line 1 column 68"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1e999})",
       "number out of range at line 1 column 69"},
      {with_head(R"(,"tokens":{"input_tokens":null})"), "invalid type: null, expected u64 at line 1 column 96"},
      {with_head(R"(,"tokens":{"input_tokens":-3})"), "invalid value: integer `-3`, expected u64 at line 1 column 94"},
      {with_head(R"(,"tokens":"none")"), "invalid type: string \"none\", expected struct TokenAccounting at line 1 column 82"},
      {with_head(R"(,"error":5)"), "invalid type: integer `5`, expected a string at line 1 column 76"},
      {with_head(R"(,"outcome":{"status":"succeeded"})"),
       "unknown variant `succeeded`, expected one of `success`, `partial_success`, `give_up`, `timeout`, `failure`, `done` at line 1 column 98"},
      {with_head(R"(,"outcome":{"status":"Success"})"),
       "unknown variant `Success`, expected one of `success`, `partial_success`, `give_up`, `timeout`, `failure`, `done` at line 1 column 96"},
      {with_head(R"(,"outcome":{"status":"done","summary":"s","evidence":[],"metrics":[0,0,0,0,0,0]})"),
       "missing field `timestamp` at line 1 column 146"},
      {with_head(R"(,"outcome":["done","s",[],[0,0,0,0,0,0]])"),
       "invalid length 4, expected struct AgentOutcome with 5 elements at line 1 column 106"},
      {with_head(R"(,"outcome":["done","s",[],[0,0,0,0,0],"2024-01-01T00:00:00Z"])"),
       "invalid length 5, expected struct OutcomeMetrics with 6 elements at line 1 column 103"},
      {with_head(R"(,"outcome":["done","s",[["stop_reason","d"]],[0,0,0,0,0,0],"2024-01-01T00:00:00Z"])"),
       "invalid length 2, expected struct Evidence with 3 elements at line 1 column 109"},
      {with_head(R"(,"outcome":["done","s",[{"kind":"guess","description":"d"}],[0,0,0,0,0,0],"2024-01-01T00:00:00Z"])"),
       "unknown variant `guess`, expected one of `self_assessment`, `tool_result`, `state_change`, `external_verification`, `stop_reason`, `evaluator` at line 1 column 105"},
      {with_head(R"(,"outcome":["done","s",[{"kind":"evaluator"}],[0,0,0,0,0,0],"2024-01-01T00:00:00Z"])"),
       "missing field `description` at line 1 column 110"},
      {with_head(R"(,"outcome":["done","s",[],[0,0,0,0,0,0],"2024-01-01"])"),
       "premature end of input at line 1 column 118"},
      {with_head(R"(,"outcome":["done","s",[],[0,0,0,0,0,0],1])"),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 107"},
  };
  // The rows have no names, so the input is printed to tell which one failed. EXPECT lets the
  // remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(outcome_of<AgentOutput>(c.text), c.expect) << c.text;
}

// JSON has no infinity or NaN, so the writer puts null in their place, and the number reader does
// not take null back. A record holding such a value therefore does not survive a round trip.
TEST(AgentOutputRecord, NonFiniteDurationWritesNullThatReadsAsAFault) {
  // `turns` and `tool_calls` are not named here and appear as 0 in the text, which shows the
  // defaults of a record built in code.
  AgentOutput o{.name = "a", .answer = "x", .duration_ms = std::numeric_limits<double>::infinity()};
  // A NaN inside the nested record covers the second non-finite kind, one level deeper.
  o.tokens = TokenAccounting{.cost_usd = std::nan("")};
  std::string text = json::to_text(o);
  EXPECT_EQ(text,
            R"({"name":"a","answer":"x","turns":0,"tool_calls":0,"duration_ms":null,"error":null,"tokens":{"input_tokens":0,"output_tokens":0,"cost_usd":null}})");
  // Reading stops at the first null. `"duration_ms":` ends at column 64, so null fills columns 65
  // to 68; the null in `cost_usd` further on is never reached.
  EXPECT_EQ(outcome_of<AgentOutput>(text), "invalid type: null, expected f64 at line 1 column 68");
}

// `metadata` is required even when empty, while `cache_control` may be left off, both as a key and
// as the sixth array element. Inside `metadata` a repeated key is no fault: the last value wins,
// so `"k":1,"k":{...}` keeps the object. 4294967295 is the largest `max_turns` a u32 can hold, and
// `3.0` is refused although it is a whole number.
TEST(AgentSpecRecord, ReadsAndWritesBack) {
  Case cases[] = {
      {R"({"name":"n","system_prompt":"p","tools":[],"max_turns":3,"metadata":{}})",
       R"(ok {"name":"n","system_prompt":"p","tools":[],"max_turns":3,"metadata":{},"cache_control":false})"},
      {R"({"metadata":{"k":1,"k":{"z":2,"a":null}},"max_turns":0,"tools":["fs.read","web"],"system_prompt":"","name":"n","cache_control":true})",
       R"(ok {"name":"n","system_prompt":"","tools":["fs.read","web"],"max_turns":0,"metadata":{"k":{"a":null,"z":2}},"cache_control":true})"},
      {R"(["n","p",["t"],4294967295,{"m":[1.0]}])",
       R"(ok {"name":"n","system_prompt":"p","tools":["t"],"max_turns":4294967295,"metadata":{"m":[1.0]},"cache_control":false})"},
      {R"(["n","p",["t"],1,{},true])",
       R"(ok {"name":"n","system_prompt":"p","tools":["t"],"max_turns":1,"metadata":{},"cache_control":true})"},
      {R"({"name":"n","system_prompt":"p","tools":[],"max_turns":3})", "missing field `metadata` at line 1 column 57"},
      {R"({"system_prompt":"p"})", "missing field `name` at line 1 column 21"},
      {R"(["n","p",["t"],1])", "invalid length 4, expected struct AgentSpec with 6 elements at line 1 column 17"},
      {R"(["n","p",["t"],1,{},false,0])", "trailing characters at line 1 column 27"},
      {R"({"name":"n","system_prompt":"p","tools":[],"max_turns":3,"metadata":{},"cache_control":null})",
       "invalid type: null, expected a boolean at line 1 column 91"},
      {R"({"name":"n","system_prompt":"p","tools":"t"})", "invalid type: string \"t\", expected a sequence at line 1 column 43"},
      {R"({"name":"n","system_prompt":"p","tools":[],"max_turns":3,"metadata":[]})",
       "invalid type: sequence, expected a map at line 1 column 69"},
      {R"({"name":"n","system_prompt":"p","tools":[],"max_turns":3.0})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of<AgentSpec>(c.text), c.expect) << c.text;
}

// Callers pass several JSON arguments of the same shape, so the message has to say which one was
// at fault. The name goes in as given, followed by the unchanged read error and its position.
TEST(AgentSpecRecord, EntryPointsPutTheirContextFirst) {
  auto list = read_agent_specs("agents", R"([{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}])");
  // Must be an ASSERT: the lines after it dereference the result, which holds no list when reading
  // failed.
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "a");
  struct {
    // Becomes the middle of "invalid ... JSON", and has no effect on how the text is read.
    const char* argument;
    // Picks the reader: true for a single spec, false for a list. The top-level shape matters, as
    // `{}` is a fault for the list reader, and `[]` is read by the single reader as a spec with no
    // elements.
    bool one;
    const char* text;
    const char* message;
  } cases[] = {
      {"agents", false, "{}", "invalid agents JSON: invalid type: map, expected a sequence at line 1 column 1"},
      {"stages", false, "[1]", "invalid stages JSON: invalid type: integer `1`, expected struct AgentSpec at line 1 column 2"},
      {"workers", false, "", "invalid workers JSON: EOF while parsing a value at line 1 column 0"},
      {"synthesizer", true, "[]", "invalid synthesizer JSON: invalid length 0, expected struct AgentSpec with 6 elements at line 1 column 2"},
      {"supervisor", true, "null", "invalid supervisor JSON: invalid type: null, expected struct AgentSpec at line 1 column 4"},
      {"mapper", true, R"(["m","p",[],1,{}] x)", "invalid mapper JSON: trailing characters at line 1 column 19"},
      {"reducer", true, R"({"name":1})", "invalid reducer JSON: invalid type: integer `1`, expected a string at line 1 column 9"},
  };
  // Each row must be a fault, since error() is taken without testing the result first. In the
  // `mapper` row the spec ends at column 17 and the space at 18 is allowed, so the stray `x` is
  // reported at column 19.
  for (const auto& c : cases) {
    std::string got = c.one ? read_agent_spec(c.argument, c.text).error().message
                            : read_agent_specs(c.argument, c.text).error().message;
    EXPECT_EQ(got, c.message);
  }
  // This reader takes no argument name; its message carries the fixed word AgentOutput.
  auto bad = read_agent_output(R"({"name":"a"})");
  ASSERT_FALSE(bad);
  // The kind is checked as well as the text, since a caller can branch on it without parsing the
  // message.
  EXPECT_EQ(bad.error().kind, ErrorKind::value);
  EXPECT_EQ(bad.error().message, "invalid AgentOutput JSON: missing field `answer` at line 1 column 12");
}

// Fills every optional part and picks values that are easy to get wrong in text: a newline,
// quotes, a tab, a non-ASCII letter, nanoseconds and small fractions. FullExamplesRoundTrip spells
// out its written form, so a change here has to be made there too.
AgentOutput full_output() {
  AgentOutput o{.name = "researcher", .answer = "line\n\"quoted\" é", .turns = 7, .tool_calls = 3, .duration_ms = 1234.5};
  o.error = "partial\tfailure";
  AgentOutcome oc{.status = OutcomeStatus::partial_success, .summary = "most done"};
  // The keys are given as k, before and are written as before, k, which shows that the order of
  // insertion is not kept.
  oc.evidence.push_back({OutcomeEvaluator::state_change, "k changed", json::Value::object({{"k", 1}, {"before", nullptr}})});
  // Evidence without data is written as `"data":null`; the key is not dropped.
  oc.evidence.push_back({OutcomeEvaluator::external_verification, "no data", std::nullopt});
  // Filled by position: turns, tool_calls, duration_ms, retries, actions_succeeded,
  // actions_failed. Reordering the struct's members would change the meaning silently.
  oc.metrics = {7, 3, 0.1, 1, 2, 1};
  // Dereferenced unchecked, so the literal must stay a valid time. It is a leap day with nine
  // fraction digits, all of which have to come back.
  oc.timestamp = *parse_rfc3339("2024-02-29T23:59:59.123456789Z");
  o.outcome = oc;
  // The cost is written as 0.000015, whereas the 1e-7 in the table above keeps its exponent, so
  // the two lie on either side of the writer's switch to exponent form.
  o.tokens = TokenAccounting{120, 45, 1.5e-5};
  return o;
}

TEST(AgentRecords, FullExamplesRoundTrip) {
  AgentOutput o = full_output();
  std::string text = json::to_text(o);
  // A literal is needed beside the round trip: a key renamed in reader and writer alike would
  // still round-trip, but would break others who read this text.
  EXPECT_EQ(text,
            R"({"name":"researcher","answer":"line\n\"quoted\" é","turns":7,"tool_calls":3,"duration_ms":1234.5,"error":"partial\tfailure",)"
            R"("outcome":{"status":"partial_success","summary":"most done","evidence":[{"kind":"state_change","description":"k changed","data":{"before":null,"k":1}},)"
            R"({"kind":"external_verification","description":"no data","data":null}],"metrics":{"turns":7,"tool_calls":3,"duration_ms":0.1,"retries":1,"actions_succeeded":2,"actions_failed":1},)"
            R"("timestamp":"2024-02-29T23:59:59.123456789Z"},"tokens":{"input_tokens":120,"output_tokens":45,"cost_usd":0.000015}})");
  // Equal text after a second writing shows that reading lost nothing that the writer can express.
  EXPECT_EQ(outcome_of<AgentOutput>(text), "ok " + text);

  AgentSpec s{.name = "s", .system_prompt = "be brief", .tools = {"a", "b"}, .max_turns = 9, .cache_control = true};
  // Integers, a negative and a fraction in one array, so that number kinds are kept apart: 1 must
  // not come back as 1.0.
  s.metadata["b"] = json::Value::array({1, -2, 2.5});
  s.metadata["a"] = "x";
  std::string spec_text = json::to_text(s);
  // No literal is compared for the spec, so this checks only that reading and writing agree with
  // each other.
  EXPECT_EQ(outcome_of<AgentSpec>(spec_text), "ok " + spec_text);
}

// Pins the key names and order of the three results. Their lists hold whole AgentOutput records,
// written just as they are on their own.
TEST(PatternResults, WrittenForm) {
  // `duration_ms` is set from the integer 2 but is a double, so it is written as 2.0.
  AgentOutput plain{.name = "a", .answer = "yes", .turns = 1, .duration_ms = 2};
  AgentOutput full = full_output();
  SwarmResult swarm{"t", {plain, full}, "sum"};
  EXPECT_EQ(json::to_text(swarm), R"({"task":"t","outputs":[{"name":"a","answer":"yes","turns":1,"tool_calls":0,"duration_ms":2.0,"error":null},)" +
                                      json::to_text(full) + R"(],"final_summary":"sum"})");
  // Whole ratios keep their ".0", two thirds is written with as many digits as are needed to read
  // the same double back, and NaN becomes null.
  struct {
    double ratio;
    const char* text;
  } ratios[] = {{1, "1.0"}, {0, "0.0"}, {0.5, "0.5"}, {2.0 / 3.0, "0.6666666666666666"}, {std::nan(""), "null"}};
  for (const auto& r : ratios)
    EXPECT_EQ(json::to_text(VoteResult{"t", {}, "w", r.ratio}),
              std::string(R"({"task":"t","votes":[],"winner":"w","agreement_ratio":)") + r.text + "}");
  EXPECT_EQ(json::to_text(MapReduceResult{"t", {}, "r"}), R"({"task":"t","map_outputs":[],"reduced_answer":"r"})");
  // Written only by the system, but the declared form reads back to the same text.
  VoteResult vote{"which?", {plain, full}, "yes", 0.5};
  // Comparing the texts instead of the structs checks the nested optional parts as well.
  EXPECT_EQ(json::to_text(json::read_text<SwarmResult>(json::to_text(swarm)).value()), json::to_text(swarm));
  EXPECT_EQ(json::to_text(json::read_text<VoteResult>(json::to_text(vote)).value()), json::to_text(vote));
  EXPECT_EQ(json::to_text(MapReduceResult{"t", {plain}, ""}),
            R"({"task":"t","map_outputs":[{"name":"a","answer":"yes","turns":1,"tool_calls":0,"duration_ms":2.0,"error":null}],"reduced_answer":""})");
}

// The plain names are checked by value first; the table then covers the messages and unusual
// spellings.
TEST(PatternResults, SwarmModeArgument) {
  EXPECT_EQ(read_swarm_mode("parallel").value(), SwarmMode::parallel);
  EXPECT_EQ(read_swarm_mode("sequential").value(), SwarmMode::sequential);
  EXPECT_EQ(read_swarm_mode("debate").value(), SwarmMode::debate);
  // The variants are listed in this order in the message; adding a mode changes this text.
  const std::string names = "expected one of `parallel`, `sequential`, `debate`";
  struct {
    std::string mode;
    std::string message;
  } cases[] = {
      {"x", "invalid mode 'x': unknown variant `x`, " + names + " at line 1 column 3"},
      {"Sequential", "invalid mode 'Sequential': unknown variant `Sequential`, " + names + " at line 1 column 12"},
      {" parallel", "invalid mode ' parallel': unknown variant ` parallel`, " + names + " at line 1 column 11"},
      {"", "invalid mode '': unknown variant ``, " + names + " at line 1 column 2"},
      {"debate\"x", "invalid mode 'debate\"x': trailing characters at line 1 column 9"},
      {"a\"b", "invalid mode 'a\"b': unknown variant `a`, " + names + " at line 1 column 3"},
      {"a\\", "invalid mode 'a\\': EOF while parsing a string at line 1 column 4"},
      {"\\u0064ebate", "<ok>"},
      {"\\t", "invalid mode '\\t': unknown variant `\t`, " + names + " at line 1 column 4"},
      {"a\nb", "invalid mode 'a\nb': control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_swarm_mode(c.mode);
    // "<ok>" stands for success, as these rows compare only messages.
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.message) << c.mode;
  }
}

}  // namespace
}  // namespace vek::records
