// The bodies of the Python state methods: values cross as JSON text, keys as plain text.
#pragma once

#include <string>
#include <string_view>

#include "vek-base/error.hpp"
#include "vek-ir/state_store.hpp"

namespace vek::ir {

// Parses `value_json` (any JSON value) and stores it with the actor "python"; on a parse error
// (kind value, the reader's message and position) nothing changes.
Result<void> state_set_json(StateStore& store, std::string_view key, std::string_view value_json);
// The compact text of the value, "null" when the key is absent.
std::string state_get_json(const StateStore& store, std::string_view key);
// The whole map as one compact object, members in the store's iteration order; "{}" when empty.
std::string state_snapshot_json(const StateStore& store);

}  // namespace vek::ir
