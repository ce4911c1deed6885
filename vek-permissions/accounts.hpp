// The user's internet accounts as the operating system knows them, and opening the system's
// account settings. Stateless; any thread may call these.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-permissions/detail/ffi_error.hpp"

namespace vek::permissions {

enum class AccountProvider { apple_internet_accounts, wam, gnome, kde, none };

struct UserAccount {
  std::string id;
  std::string provider;
  std::string label;
  std::optional<std::string> identifier;
  std::vector<std::string> capabilities;
  bool authenticated = false;
};

struct AccountList {
  bool available = false;  // can accounts be enumerated at all
  AccountProvider provider = AccountProvider::none;
  std::vector<UserAccount> accounts;
  std::optional<std::string> reason;  // why the list is unavailable or incomplete
};

struct AccountsError {
  std::string detail;
  std::string message() const;  // "accounts backend failed: {}"
};

std::string accounts_error_json(const AccountsError& e);

// The account list, keys in byte order at every level.
FfiAnswer accounts_list();
// {"opened": true} once the settings program has run and succeeded.
FfiAnswer accounts_open();

}  // namespace vek::permissions
