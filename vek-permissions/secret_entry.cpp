// Secret store entry points: the default service, the store call and the answer object.
#include "vek-permissions/secret_entry.hpp"

#include "vek-permissions/detail/secret_store.hpp"

namespace vek::permissions {

namespace {

// Turns an optional service and a key into one address, hands it to the store and returns the
// outcome together with that address. The caller thus sees which service was used, even when the
// default was filled in. A store failure takes the other path and becomes text through
// secret_error_json. The raw getter follows the same route but returns the bare value.
SecretRef make_ref(const std::optional<std::string>& service, const std::string& key) {
  return SecretRef{service ? *service : std::string(kDefaultService), key};
}

// The flag is the name of the third field: "stored" with true gives key, service and "stored":
// true. Its value may be text or a bool.
json::Value addressed(const SecretRef& ref, std::string_view flag, json::Value flag_value) {
  return json::Value::object({{"key", ref.key}, {"service", ref.service}, {std::string(flag), std::move(flag_value)}});
}

}  // namespace

json::Value secret_available() { return json::Value::object({{"available", secret_store_probe()}}); }

FfiAnswer secret_get(const std::optional<std::string>& service, const std::string& key) {
  SecretRef ref = make_ref(service, key);
  auto value = keychain_get(ref);
  if (!value) return std::unexpected(secret_error_json(value.error()));
  // The secret is moved into the answer, so this function does not leave a second copy of it
  // behind in value.
  return addressed(ref, "value", std::move(*value));
}

FfiAnswer secret_put(const std::optional<std::string>& service, const std::string& key, const std::string& value) {
  SecretRef ref = make_ref(service, key);
  if (auto stored = keychain_set(ref, value); !stored) return std::unexpected(secret_error_json(stored.error()));
  return addressed(ref, "stored", true);
}

FfiAnswer secret_delete(const std::optional<std::string>& service, const std::string& key) {
  SecretRef ref = make_ref(service, key);
  if (auto removed = keychain_delete(ref); !removed) return std::unexpected(secret_error_json(removed.error()));
  return addressed(ref, "deleted", true);
}

FfiAnswer secret_status(const std::optional<std::string>& service, const std::string& key) {
  // The address can be a temporary, because the status brings back its own service and key for the
  // answer.
  auto status = keychain_status(make_ref(service, key));
  if (!status) return std::unexpected(secret_error_json(status.error()));
  return addressed(SecretRef{status->service, status->key}, "exists", status->exists);
}

std::expected<std::string, std::string> secret_get_raw(const std::optional<std::string>& service, const std::string& key) {
  auto value = keychain_get(make_ref(service, key));
  if (!value) return std::unexpected(secret_error_json(value.error()));
  // Dereferencing gives an lvalue, so without the move the secret would be copied into the result.
  return std::move(*value);
}

}  // namespace vek::permissions
