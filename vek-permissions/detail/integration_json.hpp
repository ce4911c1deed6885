// The JSON forms of the calendar, contacts, mail and health records and of the mail request.
#pragma once

#include "records/json/json.hpp"
#include "vek-permissions/integrations.hpp"

namespace vek::json {

// Maps each record type to its JSON fields by specialising Record, one macro use per type. The
// arguments expand inside the struct, after the alias T, which is why each use can write &T::id
// without naming its type. The macro is variadic because the field list holds commas, and the
// record's name is the bare type name, such as "CalendarInfo", without its namespace. It leaves
// off the last semicolon, which each use supplies, and is undefined at the end so that it does not
// reach files that include this one.
#define VEK_RECORD(Type, ...)                             \
  template <>                                             \
  struct Record<permissions::Type> {                      \
    using T = permissions::Type;                          \
    static constexpr std::string_view name = #Type;       \
    static auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// The quoted text is the JSON key and the member pointer is where the value lives, so renaming a
// member leaves the JSON alone, while editing the text changes what other programs see.
VEK_RECORD(CalendarInfo, field("id", &T::id), field("title", &T::title), field("source", &T::source),
           field("color", &T::color), field("writable", &T::writable));
VEK_RECORD(CalendarEvent, field("id", &T::id), field("calendar_id", &T::calendar_id), field("title", &T::title),
           field("start", &T::start), field("end", &T::end), field("all_day", &T::all_day),
           field("location", &T::location), field("notes", &T::notes), field("attendees", &T::attendees));
VEK_RECORD(ContactContainer, field("id", &T::id), field("name", &T::name), field("source", &T::source));
VEK_RECORD(Contact, field("id", &T::id), field("container_id", &T::container_id),
           field("display_name", &T::display_name), field("emails", &T::emails),
           field("phone_numbers", &T::phone_numbers), field("organization", &T::organization));
VEK_RECORD(MailAccount, field("id", &T::id), field("address", &T::address), field("display_name", &T::display_name),
           field("provider_hint", &T::provider_hint));
VEK_RECORD(InboxSummary, field("account_id", &T::account_id), field("unread", &T::unread), field("total", &T::total),
           field("most_recent_subject", &T::most_recent_subject));
VEK_RECORD(Workout, field("id", &T::id), field("activity_type", &T::activity_type), field("start", &T::start),
           field("end", &T::end), field("distance_meters", &T::distance_meters),
           field("active_energy_kcal", &T::active_energy_kcal), field("avg_heart_rate_bpm", &T::avg_heart_rate_bpm),
           field("max_heart_rate_bpm", &T::max_heart_rate_bpm), field("source", &T::source));
VEK_RECORD(SleepWindow, field("start", &T::start), field("end", &T::end),
           field("asleep_duration_minutes", &T::asleep_duration_minutes), field("stage_minutes", &T::stage_minutes),
           field("confidence", &T::confidence), field("source", &T::source));
VEK_RECORD(DailyActivity, field("date", &T::date), field("steps", &T::steps),
           field("active_energy_kcal", &T::active_energy_kcal), field("resting_energy_kcal", &T::resting_energy_kcal),
           field("standing_minutes", &T::standing_minutes), field("exercise_minutes", &T::exercise_minutes),
           field("move_minutes", &T::move_minutes), field("resting_heart_rate_bpm", &T::resting_heart_rate_bpm),
           field("hrv_ms", &T::hrv_ms), field("source", &T::source));

// The records from here on are the payloads the backends return, and those above are mostly their
// elements. Elements stay first because a specialisation declared after the template has already
// been instantiated for that type is ill-formed.
VEK_RECORD(CalendarList, field("calendars", &T::calendars));
VEK_RECORD(EventList, field("events", &T::events));
VEK_RECORD(ContainerList, field("containers", &T::containers));
// The total is a member of its own and is not worked out here from the length of contacts.
VEK_RECORD(ContactMatches, field("contacts", &T::contacts), field("total", &T::total));
VEK_RECORD(MailAccountList, field("accounts", &T::accounts));
// The key follows the member and not the type: InboxList uses "summaries", as SleepList uses
// "windows" and ActivityList "days".
VEK_RECORD(InboxList, field("summaries", &T::summaries));
VEK_RECORD(SendOutcome, field("sent", &T::sent), field("message_id", &T::message_id));
// Carries the setup advice that the health backend's status puts in its payload, beside the
// separate reason for being unavailable.
VEK_RECORD(HealthStatus, field("paired", &T::paired), field("guidance", &T::guidance));
VEK_RECORD(SleepList, field("windows", &T::windows));
VEK_RECORD(WorkoutList, field("workouts", &T::workouts));
VEK_RECORD(ActivityList, field("days", &T::days));

// Only `draft_only`, `cc` and `bcc` may be left out (and in the array form only off the end).
VEK_RECORD(SendRequest, field("account_id", &T::account_id), field("to", &T::to), field("cc", &T::cc).defaulted(),
           field("bcc", &T::bcc).defaulted(), field("subject", &T::subject), field("body", &T::body),
           field("draft_only", &T::draft_only).defaulted());

#undef VEK_RECORD

}  // namespace vek::json
