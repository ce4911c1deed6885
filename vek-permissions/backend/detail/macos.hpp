// The permission backend. It reads no privacy database: only the browser domain is tested (is
// a Chrome-family executable there?), mail is not applicable and every other domain is not
// determined. A request shows nothing and answers like a status query. It never fails.
#pragma once

#include <array>

#include "vek-permissions/permissions.hpp"

namespace vek::permissions::backend {

PermissionResult<PermissionStatus> permission_status_macos(PermissionDomain domain);
PermissionResult<PermissionStatus> permission_request_macos(PermissionDomain domain);
PermissionResult<PermissionExplanation> permission_explain_macos(PermissionDomain domain);
std::array<PermissionDomain, 10> supported_permission_domains();

}  // namespace vek::permissions::backend
