// Event log: memory and file forms, line layout, spans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "vek-base/file.hpp"
#include "vek-eventlog/event_log.hpp"

namespace vek::eventlog {
namespace {

namespace fs = std::filesystem;

// A test declares it before its logs, so it is destroyed after them and the directory outlives
// every log writing into it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer of
    // its own; the name differs per run, and tests running side by side do not share files.
    std::string tmpl = (fs::temp_directory_path() / "vek-eventlog-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Splits on the newline and drops it, so "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const fs::path& p) {
  auto text = file::read_all(p);
  std::vector<std::string> out;
  // A file that cannot be read gives no lines, so the size check of the calling test fails before
  // a line is indexed.
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    out.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(EventLog, MemoryOnlyWithoutPath) {
  EventLog log;
  log.append(EventKind::action_failed, "a", "p", {{"error", json::Value("x")}});
  // The reference is held across all later appends; its address is compared with that of the first
  // event at the end.
  const Event& e = log.events().front();
  EXPECT_EQ(e.kind, EventKind::action_failed);
  EXPECT_EQ(log.event_count(), 1u);
  log.append(EventKind::consolidated, std::nullopt, std::nullopt, {});
  // One note serves all 600 appends below; the id is given here once and is expected in the last
  // of those events.
  const ActionRef a = log.note_action("b", std::nullopt);
  for (int i = 0; i < 600; ++i) log.append_for_action(EventKind::action_executing, a, vek::now());
  // Two single appends and 600 from the loop make 602, so index 601 is the last event of the noted
  // action.
  EXPECT_EQ(log.event_count(), 602u);
  EXPECT_EQ(&log.events().front(), &e);  // events read stay where they are
  EXPECT_EQ(log.events()[601].action_id, "b");
  EXPECT_EQ(kind_name(EventKind::consolidated), "consolidated");
  EXPECT_EQ(kind_name(EventKind::replan_exhausted), "replan_exhausted");
}

TEST(EventLog, LineLayout) {
  // An event with neither id and no data: the keys of absent ids are left out of the line, while
  // empty data is still written as {}.
  Event e{EventKind::proposal_received, std::nullopt, std::nullopt, {}, *parse_rfc3339("2026-01-31T09:05:07Z")};
  EXPECT_EQ(event_line(e), R"({"kind":"proposal_received","data":{},"timestamp":"2026-01-31T09:05:07Z"})");
  e.action_id = "a\"1";
  e.proposal_id = "p";
  // A quote in the id, a control byte and a newline in the text check the escaping; a raw newline
  // would split the event over two lines. The expected text has "n" before "s" although "s" is
  // given first here.
  e.data = {{"s", json::Value("t\x01\n")}, {"n", json::Value(1.5)}};
  e.timestamp = *parse_rfc3339("2026-01-31T09:05:07.000250Z");
  EXPECT_EQ(event_line(e),
            R"({"kind":"proposal_received","action_id":"a\"1","proposal_id":"p","data":{"n":1.5,"s":"t\u0001\n"},"timestamp":"2026-01-31T09:05:07.000250Z"})");
  // The fraction has three digits when milliseconds are enough, so .25 is written .250, and six
  // when microseconds are needed, as in .000250 above; whole seconds have none.
  e.timestamp = *parse_rfc3339("2026-01-31T09:05:07.25Z");
  EXPECT_NE(event_line(e).find("09:05:07.250Z"), std::string::npos);
}

TEST(EventLog, FileGetsOneLinePerEvent) {
  TempDir dir;
  fs::path p = dir.path / "events.jsonl";
  EventLog log = EventLog::with_path(p);
  log.append(EventKind::action_succeeded, "a", std::nullopt, {{"k", json::Value(1)}});
  log.append(EventKind::state_changed, std::nullopt, "p", {});
  auto lines = lines_of(p);
  ASSERT_EQ(lines.size(), 2u);
  // The file line must equal the line built from the event in memory, so the two forms cannot
  // drift apart.
  EXPECT_EQ(lines[0], event_line(log.events()[0]));
  EXPECT_EQ(lines[1], event_line(log.events()[1]));

  // The parent directory does not exist, so there is nowhere to write. The event must still be
  // kept in memory, and the log must not create the directory.
  EventLog lost = EventLog::with_path(dir.path / "missing" / "events.jsonl");
  lost.append(EventKind::action_failed, std::nullopt, std::nullopt, {});
  EXPECT_EQ(lost.event_count(), 1u);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// Two logs on one file from two threads: every line is whole.
// A field or a number logged on its own is in the event's data whenever the events are read,
// and in its line; a number that is not finite is null.
TEST(EventLog, AFieldLoggedOnItsOwnIsInTheEventAndItsLine) {
  TempDir dir;
  const Timestamp at = *parse_rfc3339("2026-01-31T09:05:07Z");
  EventLog memory;
  EventLog file = EventLog::with_path(dir.path / "events.jsonl");
  // Both kinds of log go through the same steps, so a difference in how they store single fields
  // shows up here.
  for (EventLog* log : {&memory, &file}) {
    const ActionRef a = log->note_action("a", "p"), b = log->note_action("a", std::nullopt);
    log->append_number_for_action(EventKind::action_succeeded, a, "duration_ms", 1.5, at);
    log->append_for_action(EventKind::action_retrying, a, "attempt", json::Value(2), at);
    // Reading here puts two events before the first read and three after it; both groups are
    // checked below.
    ASSERT_EQ(log->events().size(), 2u);
    EXPECT_EQ(json::to_text(json::Value(log->events()[0].data)), R"({"duration_ms":1.5})");
    log->append_for_action(EventKind::state_changed, b, "changes", json::Value::object(), at);
    log->append_number_for_action(EventKind::action_succeeded, b, "duration_ms", std::nan(""), at);
    // This form nests a key and its value under the field, giving {"changes":{"k":"v"}}; the call
    // with an empty object above gives {"changes":{}}.
    log->append_for_action(EventKind::state_changed, b, "changes", "k", json::Value("v"), at);
    EXPECT_EQ(json::to_text(json::Value(log->events()[1].data)), R"({"attempt":2})");
    EXPECT_EQ(json::to_text(json::Value(log->events()[2].data)), R"({"changes":{}})");
    EXPECT_EQ(json::to_text(json::Value(log->events()[3].data)), R"({"duration_ms":null})");
    EXPECT_EQ(json::to_text(json::Value(log->events()[4].data)), R"({"changes":{"k":"v"}})");
  }
  // The file log is still alive, so its lines must be in the file without waiting for its
  // destructor.
  const auto lines = lines_of(dir.path / "events.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"kind":"action_succeeded","action_id":"a","data":{"duration_ms":null},"timestamp":"2026-01-31T09:05:07Z"})");
  EXPECT_EQ(lines[4], R"({"kind":"state_changed","action_id":"a","data":{"changes":{"k":"v"}},"timestamp":"2026-01-31T09:05:07Z"})");
  EXPECT_EQ(lines[0], R"({"kind":"action_succeeded","action_id":"a","proposal_id":"p","data":{"duration_ms":1.5},"timestamp":"2026-01-31T09:05:07Z"})");
}

// Noted actions' events carry their own ids once read, whatever was noted or logged between.
TEST(EventLog, EventsOfNotedActionsCarryTheirIds) {
  EventLog log;
  const Timestamp at = *parse_rfc3339("2026-01-31T09:05:07Z");
  // Actions a and c share proposal "p" with b noted between them, so an event that took its
  // proposal from a neighbouring note would be caught.
  const ActionRef a = log.note_action("a", "p"), b = log.note_action("b", "q"), c = log.note_action("c", "p");
  const ActionRef d = log.note_action("d", std::nullopt);
  // The action noted third is logged first: ids have to follow the reference, not the order of
  // noting.
  log.append_for_action(EventKind::action_validated, c, at);
  log.append(EventKind::proposal_received, std::nullopt, "r", {});
  log.append_for_action(EventKind::action_executing, a, "attempt", json::Value(1), at);
  ASSERT_EQ(log.events().size(), 3u);  // read between appends
  log.append_for_action(EventKind::action_failed, b, json::Object{{"error", json::Value("e")}}, at);
  log.append_for_action(EventKind::state_changed, d, "changes", "k", json::Value(1), at);
  // The expected ids stand in the order of the appends, including the plain append that has a
  // proposal but no action.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ids = {
      {"c", "p"}, {std::nullopt, "r"}, {"a", "p"}, {"b", "q"}, {"d", std::nullopt}};
  const auto& events = log.events();
  ASSERT_EQ(events.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(events[i].action_id, ids[i].first) << i;
    EXPECT_EQ(events[i].proposal_id, ids[i].second) << i;
  }
  EXPECT_EQ(json::to_text(json::Value(events[3].data)), R"({"error":"e"})");
}

TEST(EventLog, LinesOfTwoLogsNeverInterleave) {
  TempDir dir;
  fs::path p = dir.path / "shared.jsonl";
  // The long padding makes each line about 20000 bytes, so a line written in several pieces would
  // be likely to mix with one from the other thread.
  std::string big(20000, 'x');
  // Each thread opens its own log, so the two have only the file in common and no lock inside one
  // log object can keep the lines apart.
  auto run = [&](const char* who) {
    EventLog log = EventLog::with_path(p);
    for (int i = 0; i < 200; ++i) log.append(EventKind::action_executing, who, std::nullopt, {{"pad", json::Value(big)}});
  };
  std::thread a(run, "a"), b(run, "b");
  a.join();
  b.join();
  auto lines = lines_of(p);
  ASSERT_EQ(lines.size(), 400u);
  // A torn or mixed line does not parse as JSON. Only its first 80 characters are printed, as the
  // padding would flood the output.
  for (const auto& l : lines) EXPECT_TRUE(json::parse(l).has_value()) << l.substr(0, 80);
}

TEST(EventLog, Spans) {
  EventLog log;
  std::string a = log.start_span("proposal.execute", "trace", std::nullopt, {});
  std::string b = log.start_span("proposal.execute", "trace", a, {{"k", json::Value(1)}});
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  ASSERT_EQ(log.spans().size(), 2u);
  EXPECT_EQ(log.spans()[1].parent_id, a);
  EXPECT_EQ(log.spans()[0].status, SpanStatus::unset);
  EXPECT_FALSE(log.spans()[0].end_time);

  // An id that no span has is ignored, and neither open span may be touched by it.
  log.end_span("never-started", SpanStatus::ok);
  EXPECT_FALSE(log.spans()[0].end_time);
  EXPECT_FALSE(log.spans()[1].end_time);

  log.end_span(a, SpanStatus::error);
  EXPECT_EQ(log.spans()[0].status, SpanStatus::error);
  ASSERT_TRUE(log.spans()[0].end_time);
  // The two times may be equal when start and end fall on the same clock tick, so the check is not
  // strict.
  EXPECT_GE(*log.spans()[0].end_time, log.spans()[0].start_time);
  // Ending a span again replaces its status: error becomes ok.
  log.end_span(a, SpanStatus::ok);
  EXPECT_EQ(log.spans()[0].status, SpanStatus::ok);
  // Spans are kept apart from events and do not raise the event count.
  EXPECT_EQ(log.event_count(), 0u);
}

// Spans opened and ended before the spans are read keep their texts, times and statuses,
// whichever road they were stored by.
TEST(EventLog, SpansEndedBeforeTheyAreRead) {
  EventLog log;
  const ActionRef a = log.note_action("a", "p");
  const Timestamp t0 = *parse_rfc3339("2026-01-31T09:05:07Z"), t1 = *parse_rfc3339("2026-01-31T09:05:08Z");
  const SpanRef root = log.open_span("proposal.execute", "trace", {});
  // The child names only its parent; its trace id has to come from root, and its attributes from
  // the noted action and the tool name.
  const SpanRef child = log.open_action_span(root, "action.tool_call", a, "search", t0);
  const SpanRef later = log.open_span("proposal.execute", "trace2", {{"k", json::Value(1)}});
  const std::string named = log.start_span("other", "trace3", std::nullopt, {});
  // The spans are ended in another order than they were opened, one of them by its id, and none
  // has been read yet.
  log.close_span(later, SpanStatus::error, t1);
  log.close_span(child, SpanStatus::ok, t1);
  log.end_span(named, SpanStatus::ok);
  const auto& spans = log.spans();
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_FALSE(spans[root.index].end_time);
  EXPECT_EQ(spans[child.index].parent_id, spans[root.index].span_id);
  EXPECT_EQ(spans[child.index].trace_id, "trace");
  EXPECT_EQ(json::to_text(json::Value(spans[child.index].attributes)), R"({"action_id":"a","tool":"search"})");
  EXPECT_EQ(spans[child.index].start_time, t0);
  EXPECT_EQ(spans[child.index].end_time, t1);
  EXPECT_EQ(spans[child.index].status, SpanStatus::ok);
  EXPECT_EQ(spans[later.index].trace_id, "trace2");
  EXPECT_EQ(spans[later.index].end_time, t1);
  EXPECT_EQ(spans[later.index].status, SpanStatus::error);
  // The span started by name was the fourth opened, so it sits at index 3 among those opened by
  // reference.
  EXPECT_EQ(spans[3].span_id, named);
  EXPECT_EQ(spans[3].status, SpanStatus::ok);
  // Ending a span already read reaches it where it is read from.
  log.close_span(root, SpanStatus::error, t1);
  EXPECT_EQ(log.spans()[root.index].status, SpanStatus::error);
}

// Many open spans ended in another order than started: each end reaches its own span only.
TEST(EventLog, EndsEachOfManySpansByItsId) {
  EventLog log;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    if (i == 100) log.reserve_spans(150);  // room made between spans changes none of them
    ids.push_back(log.start_span("action.tool_call", "trace", std::nullopt, {}));
  }
  // The condition tests i and then lowers it, so the body sees 299 down to 0 without the unsigned
  // index wrapping below zero.
  for (size_t i = ids.size(); i-- > 0;)
    if (i % 3 != 0) log.end_span(ids[i], i % 2 ? SpanStatus::error : SpanStatus::ok);
  ASSERT_EQ(log.spans().size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const EventSpan& s = log.spans()[i];
    EXPECT_EQ(s.span_id, ids[i]);
    // Every third span was never ended and must still be open; of the others, span 4 ended ok and
    // span 5 with an error.
    if (i % 3 == 0) {
      EXPECT_EQ(s.status, SpanStatus::unset) << i;
      EXPECT_FALSE(s.end_time) << i;
    } else {
      EXPECT_EQ(s.status, i % 2 ? SpanStatus::error : SpanStatus::ok) << i;
      EXPECT_TRUE(s.end_time) << i;
    }
  }
}

}  // namespace
}  // namespace vek::eventlog
