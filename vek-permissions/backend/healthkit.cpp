// The health backend, not connected yet.
#include "vek-permissions/backend/detail/integrations.hpp"

namespace vek::permissions::backend::healthkit {

namespace {
// Gives each health operation the same unavailable answer, built by not_connected from kName and
// kReason. Three of them carry a default-built list and leave their date or time range unread,
// while status also carries kGuidance, so setup advice reaches the caller inside a successful
// result.
constexpr std::string_view kName = "healthkit";
constexpr std::string_view kReason =
    "HealthKit backend not yet wired. Needs the com.apple.developer.healthkit entitlement in signed builds, or a "
    "documented sideload path. API shape is stable; downstream apps can code against it now.";
constexpr std::string_view kGuidance =
    "macOS HealthKit requires the host app to ship the com.apple.developer.healthkit entitlement and request "
    "per-type authorization via `vek permissions request health_read`. Data appears on Mac only when an "
    "iPhone/Apple Watch pair is iCloud-syncing HealthKit.";
}  // namespace

HealthAnswer<HealthStatus> status() {
  // The payload type is deduced from the third argument here; the other operations pass none and
  // so must name theirs.
  return not_connected(kName, kReason, HealthStatus{false, std::string(kGuidance)});
}

HealthAnswer<SleepList> sleep_windows(Timestamp, Timestamp) { return not_connected<SleepList>(kName, kReason); }

HealthAnswer<WorkoutList> workouts(Timestamp, Timestamp) { return not_connected<WorkoutList>(kName, kReason); }

HealthAnswer<ActivityList> daily_activity(CalendarDate, CalendarDate) {
  return not_connected<ActivityList>(kName, kReason);
}

}  // namespace vek::permissions::backend::healthkit
