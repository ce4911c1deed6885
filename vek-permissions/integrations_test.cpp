// The written forms of the calendar, contacts, mail and health records, the backend error texts
// and the date range readers.
#include "vek-permissions/integrations.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vek-permissions/detail/integration_json.hpp"

namespace vek::permissions {
namespace {

// Pins exact JSON and error texts, so a renamed key, a changed number form or a reworded message
// fails here. The record cases build values by hand and pass them through written, which involves
// no backend. The answer case calls real entry points and so depends on what the backends report
// while unconnected. The remaining cases check the error messages and the range readers directly.
// The tests share no state and can run in any order.
template <class T>
std::string written(const T& record) {
  return json::to_text(json::to_value(record));
}

TEST(IntegrationRecords, KeysInByteOrderWithTheirValueForms) {
  // The start carries an offset and half a second: 10:30:00.5+01:00 must come out as
  // 09:30:00.500Z, in UTC with three fraction digits. The end has no fraction and must show none.
  // The initializers are positional, so they follow the declaration order of the struct.
  CalendarEvent event{"e1", "c1", "Stand-up", *parse_rfc3339("2024-03-01T10:30:00.5+01:00"),
                      *parse_rfc3339("2024-03-01T09:45:00Z"), false, std::nullopt, "bring \"notes\"", {"a@x", "b@x"}};
  EXPECT_EQ(written(event),
            R"({"all_day":false,"attendees":["a@x","b@x"],"calendar_id":"c1","end":"2024-03-01T09:45:00Z",)"
            R"("id":"e1","location":null,"notes":"bring \"notes\"","start":"2024-03-01T09:30:00.500Z",)"
            R"("title":"Stand-up"})");

  // One microsecond past the hour needs six fraction digits. NAN has no JSON number form, so
  // confidence is expected as null, just like the absent source.
  SleepWindow sleep{*parse_rfc3339("2024-03-01T23:00:00Z"), *parse_rfc3339("2024-03-02T07:00:00.000001Z"), 450,
                    {{"rem", 90}, {"deep", 60}, {"core", 300}}, NAN, std::nullopt};
  // stage_minutes is an unordered map, filled here as rem, deep, core; the sorted expectation
  // makes sure that hash order does not reach the output.
  EXPECT_EQ(written(sleep),
            R"({"asleep_duration_minutes":450,"confidence":null,"end":"2024-03-02T07:00:00.000001Z",)"
            R"("source":null,"stage_minutes":{"core":300,"deep":60,"rem":90},"start":"2024-03-01T23:00:00Z"})");

  // 412.5 and 0.5f are exact in binary, so the expected digits do not depend on rounding, even for
  // the float field.
  DailyActivity day{std::chrono::year{2024} / 3 / 1, 9000, 412.5, std::nullopt, 12, 30, 45, 58, 0.5f, "watch"};
  EXPECT_EQ(written(day),
            R"({"active_energy_kcal":412.5,"date":"2024-03-01","exercise_minutes":30,"hrv_ms":0.5,)"
            R"("move_minutes":45,"resting_energy_kcal":null,"resting_heart_rate_bpm":58,"source":"watch",)"
            R"("standing_minutes":12,"steps":9000})");

  // An infinite energy is set but must still be written as null, while the finite distance keeps
  // its fraction.
  Workout run{"w1", "running", *parse_rfc3339("2024-03-01T06:00:00Z"), *parse_rfc3339("2024-03-01T06:30:00Z"),
              5000.25, INFINITY, 150, std::nullopt, std::nullopt};
  EXPECT_EQ(written(run),
            R"({"active_energy_kcal":null,"activity_type":"running","avg_heart_rate_bpm":150,)"
            R"("distance_meters":5000.25,"end":"2024-03-01T06:30:00Z","id":"w1","max_heart_rate_bpm":null,)"
            R"("source":null,"start":"2024-03-01T06:00:00Z"})");

  // Two kinds of nothing are kept apart: an absent container_id is null, an empty phone list is
  // [].
  EXPECT_EQ(written(Contact{"p1", std::nullopt, "Ada", {"ada@x"}, {}, "Engines"}),
            R"({"container_id":null,"display_name":"Ada","emails":["ada@x"],"id":"p1","organization":"Engines",)"
            R"("phone_numbers":[]})");
  // unread is declared before total but written after it, so the declaration order has no
  // influence.
  EXPECT_EQ(written(InboxSummary{"acct", 3, 40, "Hi"}),
            R"({"account_id":"acct","most_recent_subject":"Hi","total":40,"unread":3})");
}

TEST(IntegrationAnswers, EnvelopeJoinsThePayloadInByteOrder) {
  auto list = calendar_list();
  ASSERT_TRUE(list);
  // The payload key "calendars" has to land between "backend" and "reason", which shows that the
  // fields are merged and not nested or appended.
  EXPECT_EQ(json::to_text(*list),
            R"({"available":false,"backend":"eventkit","calendars":[],"reason":"EventKit backend not yet wired. )"
            R"(API shape is stable; downstream apps can code against it now."})");
  // The request leaves out cc, bcc and draft_only, so this also checks that the reader accepts
  // their absence.
  auto sent = mail_send(R"({"account_id":"a","to":["b@x"],"subject":"s","body":"b"})");
  ASSERT_TRUE(sent);
  std::string text = json::to_text(*sent);
  // Only the two ends of the text are compared, which leaves the wording of the reason free to
  // change.
  EXPECT_TRUE(text.starts_with(R"({"available":false,"backend":"imap_smtp","message_id":null,"reason":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"sent":false})")) << text;
}

TEST(IntegrationErrors, KindsShareCodesAndNameTheirFamily) {
  struct Case {
    BackendErrorKind kind;
    const char* code;
    const char* integration;
    const char* health;
  } cases[] = {
      {BackendErrorKind::unavailable, "unavailable", "backend not available: x", "health backend not available: x"},
      {BackendErrorKind::backend, "backend", "integration backend error: x", "health backend error: x"},
      {BackendErrorKind::not_implemented, "not_implemented", "not yet implemented: x", "not yet implemented: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.kind), c.code);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro arguments
    // at the comma inside the braces.
    EXPECT_EQ((IntegrationError{c.kind, "x"}.message()), c.integration);
    EXPECT_EQ((HealthError{c.kind, "x"}.message()), c.health);
  }
}

TEST(DateRanges, StartIsReadFirstAndBothAreValueErrors) {
  // Both arguments are bad, so the message shows which one was read first. A date without a time
  // ends too early for a date-time.
  auto both_bad = parse_instant_range("2024-01-01", "soon");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().kind, ErrorKind::value);
  EXPECT_EQ(both_bad.error().message, "parse start: premature end of input");
  // A space in place of the T and a +02:00 offset are accepted in the start, so the error can only
  // come from "soon".
  auto end_bad = parse_instant_range("2024-01-01 10:00:00+02:00", "soon");
  ASSERT_FALSE(end_bad);
  EXPECT_EQ(end_bad.error().message, "parse end: input contains invalid characters");
  // A reversed range is a success and keeps its order; the readers check form, not sense.
  auto reversed = parse_date_range("2024-03-02", "2024-03-01");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(format_ymd(reversed->first), "2024-03-02");
  auto full = parse_date_range("2024-03-01T00:00:00Z", "2024-03-02");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "parse start: trailing input");
}

}  // namespace
}  // namespace vek::permissions
