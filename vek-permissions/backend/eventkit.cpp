// The calendar backend, not connected yet.
#include "vek-permissions/backend/detail/integrations.hpp"

namespace vek::permissions::backend::eventkit {

namespace {
// Both calendar operations return through not_connected, which joins kName and kReason to a
// default-built payload, so a caller sees an ordinary result marked unavailable and the time range
// and calendar ids have no effect.
constexpr std::string_view kName = "eventkit";
constexpr std::string_view kReason =
    "EventKit backend not yet wired. API shape is stable; downstream apps can code against it now.";
}  // namespace

IntegrationAnswer<CalendarList> list_calendars() { return not_connected<CalendarList>(kName, kReason); }

IntegrationAnswer<EventList> list_events(Timestamp, Timestamp, const std::vector<std::string>&) {
  return not_connected<EventList>(kName, kReason);
}

}  // namespace vek::permissions::backend::eventkit
