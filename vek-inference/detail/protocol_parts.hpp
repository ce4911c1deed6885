// Parts the protocol handlers share. Internal to the protocol files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/value.hpp"
#include "vek-base/http/http_client.hpp"
#include "vek-inference/detail/protocol.hpp"

namespace vek::inference::detail {

// A POST of `body` as JSON text to `url` with `headers`, shown as it is.
ProviderRequest post_json(std::string url, http::Headers headers, const json::Value& body);
// A JSON value's count member: the number when it is a non-negative integer, else 0.
uint64_t count_of(const json::Value& object, std::string_view key);

}  // namespace vek::inference::detail
