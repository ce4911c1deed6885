// Evaluating one precondition against a state view, and the JSON equality behind "eq"/"neq".
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "records/json/value.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/detail/state_view.hpp"

namespace vek::ir {

// Same kind and same value; the three number kinds never equal each other (1 != 1.0).
bool equal_values(const json::Value& a, const json::Value& b);

// None when the precondition holds, else why not in one line.
std::optional<std::string> evaluate_precondition(const Precondition& p, const StateView& view);

// A value as the messages show it: Null, Bool(true), Number(3), String("a"), Array [..], Object {..}.
std::string render_value(const json::Value& v);

}  // namespace vek::ir
