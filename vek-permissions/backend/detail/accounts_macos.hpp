// The accounts backend: the account source is not connected, so the listing answers that it is
// unavailable; opening the settings runs the system's "open" program.
#pragma once

#include <expected>

#include "vek-permissions/accounts.hpp"

namespace vek::permissions::backend {

AccountList accounts_list_macos();
// Runs "open" with the Apple ID settings address and waits for it; a start or wait failure, a
// failing exit status and a signal are all failures.
std::expected<void, AccountsError> open_apple_id_pane();

}  // namespace vek::permissions::backend
