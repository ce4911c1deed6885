// The logging targets of the inference service's deciding side.
#pragma once

#include <string_view>

namespace vek::inference {

inline constexpr std::string_view kServiceLog = "vek_inference";
inline constexpr std::string_view kAdaptiveRouterLog = "vek_inference::adaptive_router";
inline constexpr std::string_view kRoutingExtLog = "vek_inference::routing_ext";
inline constexpr std::string_view kRouterLog = "vek_inference::router";

}  // namespace vek::inference
