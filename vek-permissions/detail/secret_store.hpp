// The secret store: short UTF-8 secrets addressed by a service name and a key, kept as generic
// passwords of the Secret Service (see backend/detail/credential.hpp). It keeps no state and caches
// nothing: each operation opens the entry for its address and drops it before returning, so any
// thread may call it at any time. Stored values never appear in an error.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "records/json/value.hpp"

namespace vek::permissions {

inline constexpr std::string_view kDefaultService = "vek-runtime";

// The address of one secret, built for each call.
struct SecretRef {
  std::string service;
  std::string key;
};

struct SecretUnavailable {
  std::string detail;
};
struct SecretNotFound {
  std::string service;
  std::string key;
};
struct SecretBackendError {
  std::string detail;
};

// Why a store operation failed. Details read "{step}: {wrapper's description}".
struct SecretError {
  std::variant<SecretUnavailable, SecretNotFound, SecretBackendError> failure;

  std::string_view code() const;  // "unavailable", "not_found", "backend"
  std::string message() const;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

struct SecretStatus {
  std::string service;
  std::string key;
  bool exists = false;
};

// Can the store be used on this host? Only reads the probe entry, which nothing creates.
bool secret_store_probe();
SecretResult<std::string> keychain_get(const SecretRef& ref);
SecretResult<void> keychain_set(const SecretRef& ref, std::string_view value);
// A missing item counts as deleted.
SecretResult<void> keychain_delete(const SecretRef& ref);
// A missing item is `exists` false; the value read is dropped inside.
SecretResult<SecretStatus> keychain_status(const SecretRef& ref);

// The error answer: {"code", "context" (not_found only: key and service), "message"}.
std::string secret_error_json(const SecretError& e);

}  // namespace vek::permissions
