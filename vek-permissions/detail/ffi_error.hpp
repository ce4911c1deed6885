// The answers of the OS-service entry points: a JSON value on success, or the error answer as
// compact JSON text {"code", "context"?, "message"} (keys in byte order, like every answer).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace vek::permissions {

using FfiAnswer = std::expected<json::Value, std::string>;

std::string ffi_error_text(std::string_view code, std::string_view message);
std::string ffi_error_text(std::string_view code, std::string_view message, json::Value context);

}  // namespace vek::permissions
