// The mail backend, not connected yet.
#include "vek-permissions/backend/detail/integrations.hpp"

namespace vek::permissions::backend::imap_smtp {

namespace {
// Every mail operation, sending included, returns through not_connected with kName, kReason and a
// default-built payload. A send therefore comes back as a value and not as an error, though
// nothing has left the machine, so a caller must look at the availability flag and not just at
// success.
constexpr std::string_view kName = "imap_smtp";
constexpr std::string_view kReason =
    "Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on vek-accounts (which "
    "accounts to use) and vek-secrets (credentials). API shape is stable.";
}  // namespace

IntegrationAnswer<MailAccountList> list_accounts() { return not_connected<MailAccountList>(kName, kReason); }

IntegrationAnswer<InboxList> summarize_inboxes(const std::vector<std::string>&) {
  return not_connected<InboxList>(kName, kReason);
}

IntegrationAnswer<SendOutcome> send(const SendRequest&) { return not_connected<SendOutcome>(kName, kReason); }

}  // namespace vek::permissions::backend::imap_smtp
