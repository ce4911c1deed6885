// The credential wrapper: one generic password addressed by (service, account) in the default
// collection of the Secret Service, reached over the D-Bus session bus through libsecret. There
// is no other storage: with no service reachable every operation fails with `no_storage_access`
// or `platform_failure`, and nothing is written anywhere else. Any thread may use an entry;
// each call blocks until the service answers. Failure descriptions never hold password data.
//
// A connection the bus has closed is replaced on the next call, so one failure does not leave
// the process without secrets until it restarts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vek::permissions::backend {

enum class CredentialFailureKind {
  no_entry,           // no item at this address
  no_storage_access,  // no session bus or service, or the collection is locked or missing
  platform_failure,   // any other failure the service or the bus reports
  bad_encoding,       // the stored data is not UTF-8
  invalid_attribute,  // an empty service or account
  ambiguous,          // several items at this address
  too_large,          // a password longer than kMaxPasswordBytes
};

// The longest password stored. D-Bus carries at most 64 MiB in one byte array, less the
// session's encryption padding, and a bus that receives a longer one closes the sender's
// connection; a secret is far shorter, so the limit leaves a wide margin.
inline constexpr size_t kMaxPasswordBytes = size_t{16} << 20;

struct CredentialFailure {
  CredentialFailureKind kind;
  std::string description;  // human-readable
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

class CredentialEntry {
 public:
  // Refuses an empty service or account; touches no service.
  static CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account);

  // The stored password as UTF-8 text.
  CredentialResult<std::string> get_password() const;
  // Creates the item, or replaces the data of the one at this address; `too_large` before
  // anything is sent for a password longer than kMaxPasswordBytes.
  CredentialResult<void> set_password(std::string_view password) const;
  // Removes the item; `no_entry` when there is none.
  CredentialResult<void> delete_credential() const;

 private:
  CredentialEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

}  // namespace vek::permissions::backend
