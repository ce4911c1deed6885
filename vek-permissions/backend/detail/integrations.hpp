// The four data-family backends, each known by the name it reports. None is connected to the
// operating system: every operation answers unavailable with its backend's reason and empty
// data, never fails, and does not look at its arguments.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vek-permissions/integrations.hpp"

namespace vek::permissions::backend {

template <class P>
using IntegrationAnswer = std::expected<IntegrationResult<P>, IntegrationError>;
template <class P>
using HealthAnswer = std::expected<IntegrationResult<P>, HealthError>;

// The answer of a backend that is not connected.
template <class P>
IntegrationResult<P> not_connected(std::string_view backend, std::string_view reason, P payload = {}) {
  return IntegrationResult<P>{false, std::string(backend), std::string(reason), std::move(payload)};
}

namespace eventkit {
IntegrationAnswer<CalendarList> list_calendars();
IntegrationAnswer<EventList> list_events(Timestamp start, Timestamp end, const std::vector<std::string>& calendar_ids);
}  // namespace eventkit

namespace contacts_framework {
IntegrationAnswer<ContainerList> list_containers();
IntegrationAnswer<ContactMatches> find_contacts(const std::string& query, uint64_t limit,
                                                const std::vector<std::string>& container_ids);
}  // namespace contacts_framework

namespace imap_smtp {
IntegrationAnswer<MailAccountList> list_accounts();
IntegrationAnswer<InboxList> summarize_inboxes(const std::vector<std::string>& account_ids);
IntegrationAnswer<SendOutcome> send(const SendRequest& request);
}  // namespace imap_smtp

namespace healthkit {
HealthAnswer<HealthStatus> status();
HealthAnswer<SleepList> sleep_windows(Timestamp start, Timestamp end);
HealthAnswer<WorkoutList> workouts(Timestamp start, Timestamp end);
HealthAnswer<ActivityList> daily_activity(CalendarDate start, CalendarDate end);
}  // namespace healthkit

}  // namespace vek::permissions::backend
