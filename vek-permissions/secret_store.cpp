// The secret store over the credential wrapper: each wrapper failure becomes a SecretError
// naming the step that failed. The error texts of the store are all here.
#include "vek-permissions/detail/secret_store.hpp"

#include <fmt/format.h>

#include "vek-permissions/backend/detail/credential.hpp"
#include "vek-permissions/detail/ffi_error.hpp"

namespace vek::permissions {

namespace {

using backend::CredentialEntry;
using backend::CredentialFailure;
using backend::CredentialFailureKind;

// Each keychain operation opens its entry with open_entry, makes one wrapper call and passes a
// failure to convert, which sorts the wrapper's kinds into the store's error alternatives. In get,
// delete and status a missing item is split off first: get reports it with its address, delete
// counts it as success and status answers false. The probe has a fixed address of its own and
// reduces the outcome to a bool.
constexpr std::string_view kProbeService = "vek-runtime-internal";
constexpr std::string_view kProbeKey = "__availability_probe__";

std::unexpected<SecretError> convert(std::string_view step, const CredentialFailure& f) {
  // The kind alone picks the alternative, and the step goes into the detail text. A
  // no_storage_access failure at step "entry" with description "x" becomes unavailable with the
  // detail "entry: x".
  switch (f.kind) {
    case CredentialFailureKind::platform_failure:
    case CredentialFailureKind::no_storage_access:
      return std::unexpected(SecretError{SecretUnavailable{fmt::format("{}: {}", step, f.description)}});
    case CredentialFailureKind::no_entry:
      // Each operation handles a missing item itself wherever one can be met.
      return std::unexpected(SecretError{SecretNotFound{}});
    case CredentialFailureKind::bad_encoding:
      // A fixed phrase replaces the wrapper's description here, in keeping with the rule that
      // stored values stay out of errors.
      return std::unexpected(SecretError{SecretBackendError{fmt::format("{}: value encoding", step)}});
    case CredentialFailureKind::invalid_attribute:
    case CredentialFailureKind::ambiguous:
    case CredentialFailureKind::too_large:
      break;
  }
  return std::unexpected(SecretError{SecretBackendError{fmt::format("{}: {}", step, f.description)}});
}

SecretResult<CredentialEntry> open_entry(const SecretRef& ref) {
  auto entry = CredentialEntry::open(ref.service, ref.key);
  // A failure to open is reported under the step "entry", whichever operation asked for it.
  if (!entry) return convert("entry", entry.error());
  return std::move(*entry);
}

}  // namespace

std::string_view SecretError::code() const {
  if (std::holds_alternative<SecretUnavailable>(failure)) return "unavailable";
  if (std::holds_alternative<SecretNotFound>(failure)) return "not_found";
  return "backend";
}

std::string SecretError::message() const {
  if (auto* u = std::get_if<SecretUnavailable>(&failure)) return fmt::format("secret store unavailable: {}", u->detail);
  // The text names the address but not the step, since a missing item is a normal result of a
  // lookup.
  if (auto* n = std::get_if<SecretNotFound>(&failure)) return fmt::format("no entry for service={} key={}", n->service, n->key);
  return fmt::format("secret store error: {}", std::get<SecretBackendError>(failure).detail);
}

bool secret_store_probe() {
  auto entry = CredentialEntry::open(kProbeService, kProbeKey);
  if (!entry) return false;
  auto value = entry->get_password();
  if (value) return true;
  auto kind = value.error().kind;
  // Two kinds alone mean that the store cannot be used. The expected no_entry counts as usable,
  // and so does bad_encoding, because in both cases the store gave a reply.
  return kind != CredentialFailureKind::no_storage_access && kind != CredentialFailureKind::platform_failure;
}

SecretResult<std::string> keychain_get(const SecretRef& ref) {
  auto entry = open_entry(ref);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto value = entry->get_password();
  if (value) return std::move(*value);
  // This test must precede convert, which could not name the service and key in the error.
  if (value.error().kind == CredentialFailureKind::no_entry)
    return std::unexpected(SecretError{SecretNotFound{ref.service, ref.key}});
  return convert("get_password", value.error());
}

SecretResult<void> keychain_set(const SecretRef& ref, std::string_view value) {
  auto entry = open_entry(ref);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto stored = entry->set_password(value);
  if (!stored) return convert("set_password", stored.error());
  return {};
}

SecretResult<void> keychain_delete(const SecretRef& ref) {
  auto entry = open_entry(ref);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto removed = entry->delete_credential();
  // The test of removed comes first because error() may be read only on a failure. With no_entry
  // the condition is false and the function ends in success, so deleting twice gives the same
  // result.
  if (!removed && removed.error().kind != CredentialFailureKind::no_entry)
    return convert("delete_credential", removed.error());
  return {};
}

SecretResult<SecretStatus> keychain_status(const SecretRef& ref) {
  auto entry = open_entry(ref);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto value = entry->get_password();
  // Only no_entry means absent. A value that cannot be decoded is an error with the detail
  // "status: value encoding", not an item that exists.
  if (!value && value.error().kind != CredentialFailureKind::no_entry) return convert("status", value.error());
  // Just the presence of the value is used; the secret itself is destroyed when the function
  // returns.
  return SecretStatus{ref.service, ref.key, value.has_value()};
}

std::string secret_error_json(const SecretError& e) {
  // Only not_found carries a context, because its alternative alone holds a service and a key.
  if (auto* n = std::get_if<SecretNotFound>(&e.failure))
    return ffi_error_text(e.code(), e.message(), json::Value::object({{"key", n->key}, {"service", n->service}}));
  return ffi_error_text(e.code(), e.message());
}

}  // namespace vek::permissions
