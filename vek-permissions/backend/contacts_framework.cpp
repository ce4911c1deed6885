// The contacts backend, not connected yet.
#include "vek-permissions/backend/detail/integrations.hpp"

namespace vek::permissions::backend::contacts_framework {

namespace {
// Both contact operations hand back a value rather than an error: not_connected joins kName and
// kReason to a default-built payload of the type asked for, and the query, limit and container ids
// stay unread.
constexpr std::string_view kName = "contacts_framework";
constexpr std::string_view kReason =
    "Contacts.framework backend not yet wired. API shape is stable; downstream apps can code against it now.";
}  // namespace

IntegrationAnswer<ContainerList> list_containers() { return not_connected<ContainerList>(kName, kReason); }

IntegrationAnswer<ContactMatches> find_contacts(const std::string&, uint64_t, const std::vector<std::string>&) {
  return not_connected<ContactMatches>(kName, kReason);
}

}  // namespace vek::permissions::backend::contacts_framework
