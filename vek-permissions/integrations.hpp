// Calendar, contacts, mail and health: the answer records, the mail request, and the entry
// points that hand converted arguments to the backend of each data family. No backend is
// connected yet: each answers unavailable with its reason and empty data. Stateless; any thread
// may call these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vek-base/error.hpp"
#include "vek-base/time.hpp"
#include "vek-permissions/detail/ffi_error.hpp"

namespace vek::permissions {

// ---- data records ----

struct CalendarInfo {
  std::string id;
  std::string title;
  std::optional<std::string> source;
  std::optional<std::string> color;
  bool writable = false;
};

struct CalendarEvent {
  std::string id;
  std::string calendar_id;
  std::string title;
  Timestamp start;
  Timestamp end;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<std::string> attendees;
};

struct ContactContainer {
  std::string id;
  std::string name;
  std::optional<std::string> source;
};

struct Contact {
  std::string id;
  std::optional<std::string> container_id;
  std::string display_name;
  std::vector<std::string> emails;
  std::vector<std::string> phone_numbers;
  std::optional<std::string> organization;
};

struct MailAccount {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> provider_hint;
};

struct InboxSummary {
  std::string account_id;
  uint32_t unread = 0;
  uint32_t total = 0;
  std::optional<std::string> most_recent_subject;
};

struct Workout {
  std::string id;
  std::string activity_type;
  Timestamp start;
  Timestamp end;
  std::optional<double> distance_meters;
  std::optional<double> active_energy_kcal;
  std::optional<uint32_t> avg_heart_rate_bpm;
  std::optional<uint32_t> max_heart_rate_bpm;
  std::optional<std::string> source;
};

struct SleepWindow {
  Timestamp start;
  Timestamp end;
  std::optional<uint32_t> asleep_duration_minutes;
  std::unordered_map<std::string, uint32_t> stage_minutes;
  std::optional<float> confidence;
  std::optional<std::string> source;
};

struct DailyActivity {
  CalendarDate date;
  std::optional<uint32_t> steps;
  std::optional<double> active_energy_kcal;
  std::optional<double> resting_energy_kcal;
  std::optional<uint32_t> standing_minutes;
  std::optional<uint32_t> exercise_minutes;
  std::optional<uint32_t> move_minutes;
  std::optional<uint32_t> resting_heart_rate_bpm;
  std::optional<float> hrv_ms;
  std::optional<std::string> source;
};

// ---- payloads: the fields each answer adds to the envelope ----

struct CalendarList {
  std::vector<CalendarInfo> calendars;
};
struct EventList {
  std::vector<CalendarEvent> events;
};
struct ContainerList {
  std::vector<ContactContainer> containers;
};
struct ContactMatches {
  std::vector<Contact> contacts;
  uint64_t total = 0;
};
struct MailAccountList {
  std::vector<MailAccount> accounts;
};
struct InboxList {
  std::vector<InboxSummary> summaries;
};
struct SendOutcome {
  bool sent = false;
  std::optional<std::string> message_id;
};
struct HealthStatus {
  bool paired = false;
  std::optional<std::string> guidance;
};
struct SleepList {
  std::vector<SleepWindow> windows;
};
struct WorkoutList {
  std::vector<Workout> workouts;
};
struct ActivityList {
  std::vector<DailyActivity> days;
};

// The answer envelope: whether the backend could serve, its name, why not, then the payload.
template <class P>
struct IntegrationResult {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  P payload;
};

// ---- the mail request ----

struct SendRequest {
  std::string account_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool draft_only = false;
};

// ---- backend failures ----

enum class BackendErrorKind { unavailable, backend, not_implemented };
std::string_view code_of(BackendErrorKind kind);  // the kind's name

// A failure of the calendar, contacts or mail backend.
struct IntegrationError {
  BackendErrorKind kind;
  std::string text;
  std::string message() const;
};
// A failure of the health backend.
struct HealthError {
  BackendErrorKind kind;
  std::string text;
  std::string message() const;
};

// ---- argument readers of the date methods (ValueError "parse start: {}" / "parse end: {}") ----

// RFC 3339 date-times, converted to UTC; the end is read only once the start has read.
Result<std::pair<Timestamp, Timestamp>> parse_instant_range(std::string_view start, std::string_view end);
// Dates "%Y-%m-%d".
Result<std::pair<CalendarDate, CalendarDate>> parse_date_range(std::string_view start, std::string_view end);

// ---- entry points ----

FfiAnswer calendar_list();
FfiAnswer calendar_events(Timestamp start, Timestamp end, const std::vector<std::string>& calendar_ids);
FfiAnswer contacts_containers();
FfiAnswer contacts_find(const std::string& query, uint64_t limit, const std::vector<std::string>& container_ids);
FfiAnswer mail_accounts();
FfiAnswer mail_inbox(const std::vector<std::string>& account_ids);
// Reads the request text first: an unreadable one is the "parse" error answer.
FfiAnswer mail_send(std::string_view send_request_json);
FfiAnswer health_status();
FfiAnswer health_sleep(Timestamp start, Timestamp end);
FfiAnswer health_workouts(Timestamp start, Timestamp end);
FfiAnswer health_activity(CalendarDate start, CalendarDate end);

}  // namespace vek::permissions
