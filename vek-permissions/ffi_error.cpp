// The error answer text.
#include "vek-permissions/detail/ffi_error.hpp"

#include "records/json/write.hpp"

namespace vek::permissions {

// Both overloads serialize at once, so a caller holds finished text; the second adds a context
// object that the first leaves out altogether instead of writing null.
std::string ffi_error_text(std::string_view code, std::string_view message) {
  return json::to_text(json::Value::object({{"code", code}, {"message", message}}));
}

std::string ffi_error_text(std::string_view code, std::string_view message, json::Value context) {
  return json::to_text(json::Value::object({{"code", code}, {"context", std::move(context)}, {"message", message}}));
}

}  // namespace vek::permissions
