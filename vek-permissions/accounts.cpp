// Accounts entry points and the JSON form of the account records.
#include "vek-permissions/accounts.hpp"

#include "records/json/json.hpp"
#include "vek-permissions/backend/detail/accounts_macos.hpp"

namespace vek::json {

// Gives the account types their JSON names and exposes two calls that wrap the macOS backend in
// FfiAnswer values. Listing converts whatever the backend returns, while opening the pane can fail
// and then answers with error text in JSON form.
template <>
struct Enum<permissions::AccountProvider> {
  static constexpr std::array<std::string_view, 5> names = {"apple_internet_accounts", "wam", "gnome", "kde", "none"};
};

// This and the next specialisation must stay above accounts_list, because a template has to be
// specialised before the first use that would instantiate it.
template <>
struct Record<permissions::UserAccount> {
  using T = permissions::UserAccount;
  static constexpr std::string_view name = "UserAccount";
  static auto fields() {
    return std::tuple{field("id", &T::id), field("provider", &T::provider), field("label", &T::label),
                           field("identifier", &T::identifier), field("capabilities", &T::capabilities),
                           field("authenticated", &T::authenticated)};
  }
};

template <>
struct Record<permissions::AccountList> {
  using T = permissions::AccountList;
  static constexpr std::string_view name = "AccountList";
  static auto fields() {
    return std::tuple{field("available", &T::available), field("provider", &T::provider),
                           field("accounts", &T::accounts), field("reason", &T::reason)};
  }
};

}  // namespace vek::json

namespace vek::permissions {

std::string AccountsError::message() const { return fmt::format("accounts backend failed: {}", detail); }

std::string accounts_error_json(const AccountsError& e) { return ffi_error_text("backend", e.message()); }

// Adds no error path of its own: the list record itself carries the availability flag and the
// reason.
FfiAnswer accounts_list() { return json::to_value(backend::accounts_list_macos()); }

FfiAnswer accounts_open() {
  // The backend's error is turned into text here, so callers receive a string and not an
  // AccountsError.
  if (auto opened = backend::open_apple_id_pane(); !opened) return std::unexpected(accounts_error_json(opened.error()));
  return json::Value::object({{"opened", true}});
}

}  // namespace vek::permissions
