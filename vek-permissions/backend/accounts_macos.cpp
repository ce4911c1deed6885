// The fixed account listing and the settings pane opener.
#include "vek-permissions/backend/detail/accounts_macos.hpp"

#include <fmt/format.h>

#include "vek-base/process.hpp"

namespace vek::permissions::backend {

namespace {

constexpr std::string_view kUnwiredReason =
    "Apple Internet Accounts enumeration is not yet wired to Accounts.framework. API shape is stable; downstream "
    "apps can code against it now.";
constexpr const char* kAppleIdPane = "x-apple.systempreferences:com.apple.preferences.AppleIDPrefPane";

}  // namespace

AccountList accounts_list_macos() {
  return AccountList{false, AccountProvider::apple_internet_accounts, {}, std::string(kUnwiredReason)};
}

std::expected<void, AccountsError> open_apple_id_pane() {
  auto exit = process::run("open", {kAppleIdPane});
  if (!exit) return std::unexpected(AccountsError{fmt::format("open: {}", exit.error().message)});
  // A program that could not open the pane says so through its status.
  if (!exit->success()) return std::unexpected(AccountsError{fmt::format("open: {}", exit->describe())});
  return {};
}

}  // namespace vek::permissions::backend
