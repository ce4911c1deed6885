// The writer's general methods with its shortcuts left out, for tests that check the shortcuts
// against them. Apart from write.hpp so that `testing` inside vek::json names gtest's elsewhere.
#pragma once

#include <string>

#include "records/json/write.hpp"

namespace vek::json::testing {

// format_f64 without the shortcut for short decimals.
std::string format_f64_general(double v, NumberStyle style);

}  // namespace vek::json::testing
