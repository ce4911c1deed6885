// The "invalid {} JSON: {}" context that the agent and task entry points put in front of the read
// error of an argument document.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

// Reads a whole argument document as T; a fault becomes "invalid {what} JSON: {read error}".
template <class T>
Result<T> read_argument(std::string_view what, std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return std::unexpected(Error(fmt::format("invalid {} JSON: {}", what, r.error().text()), ErrorKind::value));
  return std::move(*r);
}

}  // namespace vek::records
