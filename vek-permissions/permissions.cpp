// Permission entry points: domain parsing, the backend call and the answer objects; the error
// texts of the permission answers.
#include "vek-permissions/permissions.hpp"

#include <fmt/format.h>

#include "vek-permissions/backend/detail/macos.hpp"

namespace vek::permissions {

namespace {

// The entry points that take a domain turn its name into the enum, ask the macOS backend and build
// an answer that echoes the caller's domain and target. An unknown name returns before the backend
// is called, and a backend failure becomes text through permission_error_json. Status and request
// share status_answer and differ only in the backend function they call. An absent target is
// written as null, so its key stays in the object.
json::Value target_value(const std::optional<std::string>& target) { return target ? json::Value(*target) : json::Value(); }

FfiAnswer status_answer(std::string_view domain, PermissionResult<PermissionStatus> status,
                        const std::optional<std::string>& target) {
  if (!status) return std::unexpected(permission_error_json(status.error()));
  return json::Value::object(
      {{"domain", domain}, {"status", name_of(*status)}, {"target_bundle_id", target_value(target)}});
}

}  // namespace

std::string_view PermissionError::code() const {
  // Whatever is not unavailable counts as backend, which is exact for two alternatives. A third
  // one would get that code here, while message() would throw from std::get, so both must be
  // extended together.
  return std::holds_alternative<PermissionUnavailable>(failure) ? "unavailable" : "backend";
}

std::string PermissionError::message() const {
  if (auto* u = std::get_if<PermissionUnavailable>(&failure))
    return fmt::format("permission subsystem unavailable: {}", u->detail);
  return fmt::format("backend error: {}", std::get<PermissionBackendError>(failure).detail);
}

std::string permission_error_json(const PermissionError& e) { return ffi_error_text(e.code(), e.message()); }

std::expected<PermissionDomain, std::string> parse_permission_domain(std::string_view text) {
  // The index of the matching name is the enum value: "calendar" is found at 2 and becomes
  // PermissionDomain::calendar. The name array must therefore keep the order of the enumerators.
  // Empty text matches no name.
  for (size_t i = 0; i < kPermissionDomainNames.size(); ++i)
    if (kPermissionDomainNames[i] == text) return static_cast<PermissionDomain>(i);
  return std::unexpected(ffi_error_text("invalid_domain", fmt::format("unknown permission domain: {}", text)));
}

FfiAnswer permission_status(std::string_view domain, const std::optional<std::string>& target_bundle_id) {
  auto d = parse_permission_domain(domain);
  // The parser's error is already the full answer text, so it is passed on without another
  // wrapping.
  if (!d) return std::unexpected(std::move(d.error()));
  return status_answer(domain, backend::permission_status_macos(*d), target_bundle_id);
}

FfiAnswer permission_request(std::string_view domain, const std::optional<std::string>& target_bundle_id) {
  auto d = parse_permission_domain(domain);
  if (!d) return std::unexpected(std::move(d.error()));
  return status_answer(domain, backend::permission_request_macos(*d), target_bundle_id);
}

FfiAnswer permission_explain(std::string_view domain, const std::optional<std::string>& target_bundle_id) {
  auto d = parse_permission_domain(domain);
  if (!d) return std::unexpected(std::move(d.error()));
  auto e = backend::permission_explain_macos(*d);
  if (!e) return std::unexpected(permission_error_json(e.error()));
  // The status comes from the explanation itself, so no second backend call could disagree with
  // the message beside it. A missing fix is null.
  return json::Value::object({{"domain", domain},
                              {"fix", e->fix ? json::Value(*e->fix) : json::Value()},
                              {"message", e->message},
                              {"status", name_of(e->status)},
                              {"target_bundle_id", target_value(target_bundle_id)}});
}

json::Value permission_domains() {
  json::Array names;
  // The backend's list decides which names appear and in what order; name_of only translates them.
  for (PermissionDomain d : backend::supported_permission_domains()) names.emplace_back(name_of(d));
  return json::Value::object({{"domains", json::Value(std::move(names))}});
}

}  // namespace vek::permissions
