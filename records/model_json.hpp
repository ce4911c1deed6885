// Text writers for the model and inference records: the JSON layer's writers with the number
// layout these records use (`1e+16`), so no caller has to remember the switch.
#pragma once

#include <string>

#include "records/json/json.hpp"

namespace vek::records {

inline constexpr json::NumberStyle kModelNumbers = json::NumberStyle::model;

// Compact text, members in declaration order.
template <class T>
std::string to_model_text(const T& v) {
  return json::to_text(v, kModelNumbers);
}

// Pretty text with two blanks per level.
template <class T>
std::string to_model_pretty(const T& v) {
  return json::to_pretty(v, kModelNumbers);
}

}  // namespace vek::records
