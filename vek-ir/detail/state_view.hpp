// The state through which preconditions and validation read: implemented by the runtime's state
// store and by the verifier's simulated state.
#pragma once

#include <optional>
#include <string_view>

#include "records/json/value.hpp"

namespace vek::ir {

class StateView {
 public:
  virtual ~StateView() = default;
  // A copy of the value under `key`, or none.
  virtual std::optional<json::Value> get(std::string_view key) const = 0;
  // Whether the key is present (a key holding null is).
  virtual bool exists(std::string_view key) const = 0;
  // A key whose value is still unknown; the checks give it the benefit of the doubt.
  virtual bool is_pending(std::string_view key) const = 0;
};

}  // namespace vek::ir
