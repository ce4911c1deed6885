// The binding-neutral entry points of the secret store: plain text in, the JSON answer or the
// error answer text out. An absent service means "vek-runtime"; an empty one is refused by the
// store like an empty key. Synchronous and stateless; any thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vek-permissions/detail/ffi_error.hpp"

namespace vek::permissions {

// {"available": bool}
json::Value secret_available();
// {"key", "service", "value"}
FfiAnswer secret_get(const std::optional<std::string>& service, const std::string& key);
// {"key", "service", "stored": true}
FfiAnswer secret_put(const std::optional<std::string>& service, const std::string& key, const std::string& value);
// {"deleted": true, "key", "service"}, also when nothing was stored
FfiAnswer secret_delete(const std::optional<std::string>& service, const std::string& key);
// {"exists", "key", "service"}; never the value
FfiAnswer secret_status(const std::optional<std::string>& service, const std::string& key);

// The stored text itself (a stored browser session, say), or the error answer secret_get gives.
std::expected<std::string, std::string> secret_get_raw(const std::optional<std::string>& service, const std::string& key);

}  // namespace vek::permissions
