// Permission domains, their statuses and explanations, and the entry points that answer for
// them. Nothing is kept between calls and no prompt is ever shown; any thread may call these.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vek-permissions/detail/ffi_error.hpp"

namespace vek::permissions {

// In code order 0 to 9.
enum class PermissionDomain {
  browser,
  contacts,
  calendar,
  mail,
  accessibility,
  screen_capture,
  automation,
  camera,
  microphone,
  health_read,
};
inline constexpr std::array<std::string_view, 10> kPermissionDomainNames = {
    "browser", "contacts", "calendar", "mail", "accessibility",
    "screen_capture", "automation", "camera", "microphone", "health_read"};

enum class PermissionStatus {
  granted,
  denied,
  not_determined,
  restricted,
  not_applicable,
  restart_required,
  signature_changed,
};
inline constexpr std::array<std::string_view, 7> kPermissionStatusNames = {
    "granted", "denied", "not_determined", "restricted", "not_applicable", "restart_required", "signature_changed"};

inline std::string_view name_of(PermissionDomain d) { return kPermissionDomainNames[static_cast<size_t>(d)]; }
inline std::string_view name_of(PermissionStatus s) { return kPermissionStatusNames[static_cast<size_t>(s)]; }

struct PermissionExplanation {
  PermissionDomain domain;
  PermissionStatus status;
  std::string message;
  std::optional<std::string> fix;  // what the user should do
};

struct PermissionUnavailable {
  std::string detail;
};
struct PermissionBackendError {
  std::string detail;
};
struct PermissionError {
  std::variant<PermissionUnavailable, PermissionBackendError> failure;
  std::string_view code() const;  // "unavailable", "backend"
  std::string message() const;
};

template <class T>
using PermissionResult = std::expected<T, PermissionError>;

// The exact name (case-sensitive, untrimmed), or the "invalid_domain" error answer.
std::expected<PermissionDomain, std::string> parse_permission_domain(std::string_view text);
std::string permission_error_json(const PermissionError& e);

// {"domain", "status", "target_bundle_id"}; the target is echoed, not used.
FfiAnswer permission_status(std::string_view domain, const std::optional<std::string>& target_bundle_id);
// The same answer: asking never prompts.
FfiAnswer permission_request(std::string_view domain, const std::optional<std::string>& target_bundle_id);
// {"domain", "fix", "message", "status", "target_bundle_id"}
FfiAnswer permission_explain(std::string_view domain, const std::optional<std::string>& target_bundle_id);
// {"domains": the ten names in code order}
json::Value permission_domains();

}  // namespace vek::permissions
