// Task and task-run records: forms read, messages with positions, compact and indented layout.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "records/task.hpp"

namespace vek::records {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A valid task object; `over` replaces member texts, `drop` leaves members out.
std::string task_text(const Members& over = {}, std::vector<std::string> drop = {}) {
  // Member order and widths here fix the column numbers expected further down. With no arguments
  // the result is 302 characters on one line, so the closing brace stands at column 302; dropping
  // `enabled` with its comma (15 characters) moves it to 287. A change to a name, value or
  // position means recounting those cases.
  Members base = {{"id", R"("ab12cd34-e")"},
                  {"name", R"("nightly")"},
                  {"prompt", R"("sum up")"},
                  {"trigger", R"("interval")"},
                  {"schedule", R"("1h")"},
                  {"watch_path", R"("")"},
                  {"agent_metadata", R"({"k":{"z":1,"a":2}})"},
                  {"max_turns", "10"},
                  {"system_prompt", R"("")"},
                  {"status", R"("pending")"},
                  {"created_at", R"("2024-03-01T05:04:05+02:00")"},
                  {"last_run_at", "null"},
                  {"run_count", "0"},
                  {"executions", "[]"},
                  {"enabled", "true"}};
  std::string out = "{";
  for (auto& [k, v] : base) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    std::string value = v;
    // The search runs on after a match, so the last of several entries for one name wins. Values
    // go in as raw JSON text, which lets a case supply null, a number or malformed input. A name
    // that `base` lacks adds nothing here; the duplicate-field cases splice their extra member
    // into the finished text instead.
    for (auto& [ok, ov] : over)
      if (ok == k) value = ov;
    // A size of 1 means only the opening brace is there. Testing the output rather than the loop
    // position keeps the first written member free of a leading comma even when `id` is dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + value;
  }
  return out + "}";
}

std::string outcome_of(std::string_view text) {
  // Success and failure share one string form: a record that was read is written out again behind
  // "ok ", and a failed read gives the error with its position. The prefix keeps a success from
  // matching an expected message.
  auto r = json::read_text<Task>(text);
  return r ? "ok " + json::to_text(*r) : r.error().text();
}

// What `task_text()` becomes after reading and writing. Two things differ from the input:
// `created_at` moves from 05:04:05+02:00 to 03:04:05Z, and the members inside `agent_metadata`
// come out sorted, `a` before `z`. The record's own members are not sorted: `id` comes first and
// `enabled` last.
constexpr const char* kWritten =
    R"({"id":"ab12cd34-e","name":"nightly","prompt":"sum up","trigger":"interval","schedule":"1h","watch_path":"",)"
    R"("agent_metadata":{"k":{"a":2,"z":1}},"max_turns":10,"system_prompt":"","status":"pending",)"
    R"("created_at":"2024-03-01T03:04:05Z","last_run_at":null,"run_count":0,"executions":[],"enabled":true})";

std::string written_with(std::string_view from, std::string_view to) {
  std::string s = kWritten;
  // Only the first occurrence is replaced, so a case that changes several separate members has to
  // pass one stretch that also spans the unchanged ones between them.
  auto at = s.find(from);
  // This check is not fatal: a mistyped `from` is reported, and the guard below then skips
  // `replace`, which would throw std::out_of_range for npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return "ok " + s;
}

// Accepted forms come first, then faults. A record may be an object or an array of its values in
// field order, `last_run_at` may be absent, and `trigger` may be a name or an object holding that
// name with null. Times are turned to UTC: 00:00:00.5-01:30 becomes 01:30:00.500Z. The u32 members
// take 4294967295 and refuse 4294967296.
TEST(TaskRecord, ReadsAndWritesBack) {
  const std::string statuses = "expected one of `pending`, `running`, `completed`, `failed`, `scheduled`, `disabled`";
  // The column shows where reading stopped. A scalar of the wrong type is mostly reported at its
  // last character (null for `schedule` fills columns 87 to 90, giving 90), and a wrong container
  // at its opening bracket ({} for `executions`, 285). For `trigger`, a value that is neither a
  // string nor an object is refused at its first character, 65.
  struct {
    std::string text;
    // Missing members are found at the closing brace, and the earliest is named: without `id` and
    // `enabled` the message is about `id`, at column 269. A duplicate is refused right after its
    // key, so a second `id` in columns 303 to 306 gives 306. In the array form a value left out
    // shifts the rest, which puts 0 in the slot of `last_run_at`; 14 values are too few, and a
    // 16th counts as trailing characters.
    std::string expect;
  } cases[] = {
      {task_text(), std::string("ok ") + kWritten},
      {task_text({}, {"last_run_at"}), std::string("ok ") + kWritten},
      {task_text({{"last_run_at", R"("2024-03-02T00:00:00.5-01:30")"}, {"unknown", "1"}}),
       written_with(R"("last_run_at":null)", R"("last_run_at":"2024-03-02T01:30:00.500Z")")},
      {task_text({{"trigger", R"({"file_watch":null})"}, {"watch_path", R"("/tmp/in.txt")"}}),
       written_with(R"("trigger":"interval","schedule":"1h","watch_path":"")",
                    R"("trigger":"file_watch","schedule":"1h","watch_path":"/tmp/in.txt")")},
      {task_text({{"trigger", R"( { "interval" : null } )"}}), std::string("ok ") + kWritten},
      {task_text({{"status", R"("disabled")"}, {"enabled", "false"}, {"run_count", "4294967295"}}),
       written_with(R"("status":"pending","created_at":"2024-03-01T03:04:05Z","last_run_at":null,"run_count":0,"executions":[],"enabled":true)",
                    R"("status":"disabled","created_at":"2024-03-01T03:04:05Z","last_run_at":null,"run_count":4294967295,"executions":[],"enabled":false)")},
      {task_text({{"executions",
                   R"([{"execution_id":"e1","started_at":"2024-03-01T03:04:05.123456Z","status":"completed","answer":"done","duration_ms":1500,"error":null},)"
                   R"(["e2","2024-03-01T04:00:00Z","2024-03-01T04:00:01Z","failed","","boom",null]])"}}),
       written_with(R"("executions":[])",
                    R"("executions":[{"execution_id":"e1","started_at":"2024-03-01T03:04:05.123456Z","finished_at":null,"status":"completed","answer":"done","error":null,"duration_ms":1500.0},)"
                    R"({"execution_id":"e2","started_at":"2024-03-01T04:00:00Z","finished_at":"2024-03-01T04:00:01Z","status":"failed","answer":"","error":"boom","duration_ms":null}])")},
      {R"(["ab12cd34-e","nightly","sum up","interval","1h","",{"k":{"z":1,"a":2}},10,"","pending","2024-03-01T05:04:05+02:00",null,0,[],true])",
       std::string("ok ") + kWritten},
      // Faults.
      {task_text({}, {"enabled"}), "missing field `enabled` at line 1 column 287"},
      {task_text({}, {"id", "enabled"}), "missing field `id` at line 1 column 269"},
      {task_text({}, {"executions"}), "missing field `executions` at line 1 column 286"},
      {task_text({}, {"schedule"}), "missing field `schedule` at line 1 column 286"},
      {task_text({}, {"watch_path"}), "missing field `watch_path` at line 1 column 286"},
      {task_text({}, {"system_prompt"}), "missing field `system_prompt` at line 1 column 283"},
      {task_text({{"schedule", "null"}}), "invalid type: null, expected a string at line 1 column 90"},
      {task_text({{"status", R"("Pending")"}}), "unknown variant `Pending`, " + statuses + " at line 1 column 196"},
      {task_text({{"trigger", R"("Cron")"}}),
       "unknown variant `Cron`, expected one of `once`, `cron`, `interval`, `file_watch`, `manual` at line 1 column 70"},
      {task_text({{"trigger", R"({"interval":"x"})"}}), "invalid type: string \"x\", expected unit at line 1 column 79"},
      {task_text({{"trigger", "{}"}}), "expected value at line 1 column 66"},
      {task_text({{"trigger", "{1:null}"}}), "invalid type: integer `1`, expected variant identifier at line 1 column 66"},
      {task_text({{"trigger", R"({"once":null,"cron":null})"}}), "expected value at line 1 column 76"},
      {task_text({{"trigger", "5"}}), "expected value at line 1 column 65"},
      {task_text({{"trigger", "null"}}), "expected value at line 1 column 65"},
      {task_text({{"trigger", "[]"}}), "expected value at line 1 column 65"},
      {task_text({{"max_turns", "-1"}}), "invalid value: integer `-1`, expected u32 at line 1 column 158"},
      {task_text({{"run_count", "4294967296"}}), "invalid value: integer `4294967296`, expected u32 at line 1 column 279"},
      {task_text({{"max_turns", "10.0"}}), "invalid type: floating point `10.0`, expected u32 at line 1 column 160"},
      {task_text({{"created_at", R"("2024-13-01T00:00:00Z")"}}), "input is out of range at line 1 column 232"},
      {task_text({{"executions", "{}"}}), "invalid type: map, expected a sequence at line 1 column 285"},
      {task_text({{"executions", R"([["e1","2024-01-01T00:00:00Z",null,"failed","",null]])"}}),
       "invalid length 6, expected struct TaskExecution with 7 elements at line 1 column 336"},
      {task_text({{"executions", R"([{"execution_id":"e1","started_at":"2024-01-01T00:00:00Z","answer":""}])"}}),
       "missing field `status` at line 1 column 354"},
      {task_text({{"executions", R"(["e1"])"}}), "invalid type: string \"e1\", expected struct TaskExecution at line 1 column 289"},
      {task_text() + R"(,"id":"x"})", "trailing characters at line 1 column 303"},
      {task_text() + " {}", "trailing characters at line 1 column 304"},
      {task_text().insert(task_text().size() - 1, R"(,"id":"x")"), "duplicate field `id` at line 1 column 306"},
      {task_text().insert(task_text().size() - 1, R"(,"last_run_at":null)"), "duplicate field `last_run_at` at line 1 column 315"},
      {R"(["ab12cd34-e","nightly","sum up","interval","1h","",{},10,"","pending","2024-03-01T05:04:05+02:00",0,[],true])",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 column 100"},
      {R"(["ab12cd34-e","nightly","sum up","interval","1h","",{},10,"","pending","2024-03-01T05:04:05Z",null,0,[]])",
       "invalid length 14, expected struct Task with 15 elements at line 1 column 104"},
      {R"(["ab12cd34-e","nightly","sum up","interval","1h","",{},10,"","pending","2024-03-01T05:04:05Z",null,0,[],true,1])",
       "trailing characters at line 1 column 110"},
      {R"("task")", "invalid type: string \"task\", expected struct Task at line 1 column 6"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the input is printed because the
  // cases have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.text), c.expect) << c.text;
}

TEST(TaskRecord, ArgumentErrorCarriesContext) {
  // The argument reader puts a prefix before the record reader's message and keeps the position,
  // so column 287 is the same as in the table above for a text without `enabled`.
  auto bad = read_task_argument(task_text({}, {"enabled"}));
  // This must be fatal, because the next checks take the error, which exists only when the read
  // failed.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::value);
  EXPECT_EQ(bad.error().message, "invalid task JSON: missing field `enabled` at line 1 column 287");
  auto good = read_task_argument(task_text());
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->trigger, TaskTrigger::interval);
  EXPECT_FALSE(good->last_run_at);
  // The input lists `z` before `a`, so the equality also shows that the order of members in the
  // text does not affect the value read.
  EXPECT_EQ(good->agent_metadata.at("k"), json::Value::object({{"a", 2}, {"z", 1}}));
}

// The record holds values that need care in writing: quotes and a newline to escape, nested
// metadata, whole and fractional seconds, one finished run and one without a finish time.
// `schedule` is left unset and is expected as an empty string.
Task full_task() {
  Task t{.id = "0f3c9a1b-7", .name = "watch \"inbox\"", .prompt = "summarise\nthe file", .trigger = TaskTrigger::file_watch};
  t.watch_path = "/home/u/in.txt";
  t.agent_metadata["priority"] = 2;
  // `y` is put in before `x` while the expected texts have `x` first, which checks the sorting for
  // an object inside an array too.
  t.agent_metadata["tags"] = json::Value::array({"a", json::Value::object({{"y", 1.5}, {"x", nullptr}})});
  t.max_turns = 25;
  t.system_prompt = "be terse";
  t.status = TaskStatus::scheduled;
  // Six fractional digits are written back as six, while the .5 of the first run below comes out
  // as .500. The parse results are dereferenced unchecked, so these literals must stay valid
  // times.
  t.created_at = *parse_rfc3339("2024-03-01T03:04:05.123456Z");
  t.last_run_at = *parse_rfc3339("2024-03-02T00:00:00Z");
  t.run_count = 2;
  // The values go by position: id, start, finish, status, answer, error, duration. A new field in
  // the middle of the struct would shift them.
  t.executions.push_back({"aa00bb11-c", *parse_rfc3339("2024-03-01T04:00:00Z"), *parse_rfc3339("2024-03-01T04:00:01.5Z"),
                          TaskStatus::completed, "ok", std::nullopt, 1500.0});
  // JSON has no infinity, so this duration is written as null, just like the empty finish time.
  t.executions.push_back({"aa00bb11-d", *parse_rfc3339("2024-03-02T00:00:00Z"), std::nullopt, TaskStatus::failed, "",
                          "agent runner: timeout", std::numeric_limits<double>::infinity()});
  t.enabled = true;
  return t;
}

TEST(TaskRecord, CompactAndIndentedForms) {
  Task t = full_task();
  std::string compact = json::to_text(t);
  EXPECT_EQ(compact,
            R"({"id":"0f3c9a1b-7","name":"watch \"inbox\"","prompt":"summarise\nthe file","trigger":"file_watch","schedule":"",)"
            R"("watch_path":"/home/u/in.txt","agent_metadata":{"priority":2,"tags":["a",{"x":null,"y":1.5}]},"max_turns":25,)"
            R"("system_prompt":"be terse","status":"scheduled","created_at":"2024-03-01T03:04:05.123456Z","last_run_at":"2024-03-02T00:00:00Z",)"
            R"("run_count":2,"executions":[{"execution_id":"aa00bb11-c","started_at":"2024-03-01T04:00:00Z","finished_at":"2024-03-01T04:00:01.500Z",)"
            R"("status":"completed","answer":"ok","error":null,"duration_ms":1500.0},{"execution_id":"aa00bb11-d","started_at":"2024-03-02T00:00:00Z",)"
            R"("finished_at":null,"status":"failed","answer":"","error":"agent runner: timeout","duration_ms":null}],"enabled":true})");
  // A second write must give the same text, so the first may not have altered the record.
  EXPECT_EQ(json::to_text(t), compact);

  // The line breaks and spaces inside the literal are part of the expectation: two spaces per
  // level, one after each colon, and no newline after the last brace. Indenting this block along
  // with the code would break the test.
  const char* indented = R"({
  "id": "0f3c9a1b-7",
  "name": "watch \"inbox\"",
  "prompt": "summarise\nthe file",
  "trigger": "file_watch",
  "schedule": "",
  "watch_path": "/home/u/in.txt",
  "agent_metadata": {
    "priority": 2,
    "tags": [
      "a",
      {
        "x": null,
        "y": 1.5
      }
    ]
  },
  "max_turns": 25,
  "system_prompt": "be terse",
  "status": "scheduled",
  "created_at": "2024-03-01T03:04:05.123456Z",
  "last_run_at": "2024-03-02T00:00:00Z",
  "run_count": 2,
  "executions": [
    {
      "execution_id": "aa00bb11-c",
      "started_at": "2024-03-01T04:00:00Z",
      "finished_at": "2024-03-01T04:00:01.500Z",
      "status": "completed",
      "answer": "ok",
      "error": null,
      "duration_ms": 1500.0
    },
    {
      "execution_id": "aa00bb11-d",
      "started_at": "2024-03-02T00:00:00Z",
      "finished_at": null,
      "status": "failed",
      "answer": "",
      "error": "agent runner: timeout",
      "duration_ms": null
    }
  ],
  "enabled": true
})";
  EXPECT_EQ(task_file_text(t), indented);
  // The stored file reads back to the same record (the infinite duration came back as none).
  auto back = json::read_text<Task>(indented);
  ASSERT_TRUE(back) << back.error().text();
  // Texts are compared because the records differ: the second run's duration is infinite in `t`
  // and empty in `*back`, yet both are written as null.
  EXPECT_EQ(task_file_text(*back), indented);
  EXPECT_EQ(json::to_text(*back), compact);

  // Members not set here show their defaults: pending, enabled, zero counts and empty strings.
  // Empty objects and arrays stay on one line even in the indented form.
  Task empty{.id = "e", .name = "n", .prompt = "p", .trigger = TaskTrigger::once};
  empty.created_at = *parse_rfc3339("2024-01-01T00:00:00Z");
  EXPECT_EQ(task_file_text(empty), R"({
  "id": "e",
  "name": "n",
  "prompt": "p",
  "trigger": "once",
  "schedule": "",
  "watch_path": "",
  "agent_metadata": {},
  "max_turns": 0,
  "system_prompt": "",
  "status": "pending",
  "created_at": "2024-01-01T00:00:00Z",
  "last_run_at": null,
  "run_count": 0,
  "executions": [],
  "enabled": true
})");
  EXPECT_EQ(json::to_text(empty),
            R"({"id":"e","name":"n","prompt":"p","trigger":"once","schedule":"","watch_path":"","agent_metadata":{},"max_turns":0,)"
            R"("system_prompt":"","status":"pending","created_at":"2024-01-01T00:00:00Z","last_run_at":null,"run_count":0,"executions":[],"enabled":true})");
}

TEST(TaskRecord, ListOfRuns) {
  Task t = full_task();
  EXPECT_EQ(json::to_text(std::vector<TaskExecution>{}), "[]");
  // Building the expectation from the parts ties the list form to the single form: the elements'
  // own texts joined by commas. The literal below then pins the first run itself, so a change to
  // both forms at once is still noticed.
  EXPECT_EQ(json::to_text(t.executions),
            "[" + json::to_text(t.executions[0]) + "," + json::to_text(t.executions[1]) + "]");
  EXPECT_EQ(json::to_text(t.executions[0]),
            R"({"execution_id":"aa00bb11-c","started_at":"2024-03-01T04:00:00Z","finished_at":"2024-03-01T04:00:01.500Z","status":"completed","answer":"ok","error":null,"duration_ms":1500.0})");
}

}  // namespace
}  // namespace vek::records
