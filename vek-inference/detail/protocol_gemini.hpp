// The Google Gemini generateContent handler and its request address. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vek-inference/detail/protocol.hpp"

namespace vek::inference {

const ProtocolHandler& gemini_protocol();

// The request address: the model and the key travel in it.
std::string gemini_generate_url(std::string_view endpoint, std::string_view model, std::string_view key);

}  // namespace vek::inference
