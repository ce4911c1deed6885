// The proposal records: an `ActionProposal` is an ordered list of `Action`s, each calling a tool
// or reading, writing or asserting one state key, guarded by `Precondition`s. Plain values: they
// own their data, copy deeply and hold no locks, so any number of threads may read one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"
#include "vek-base/time.hpp"

namespace vek::ir {

enum class ActionType : uint8_t { tool_call, state_write, state_read, assertion };
enum class FailureBehavior : uint8_t { abort, retry, skip };

// "ToolCall", "StateWrite", "StateRead", "Assertion": the names diagnostic events carry.
std::string_view display_name(ActionType t);
// "tool_call", ...: the JSON text of a type.
std::string_view json_name(ActionType t);

struct Precondition {
  std::string key;
  std::string op = "eq";  // any text; an unknown one fails only when evaluated
  json::Value value;      // null when absent
  std::string description;
  bool operator==(const Precondition&) const = default;
};

// What the dependency levels read of an action comes first, through state_dependencies (128
// bytes), so their pass over a large proposal reads two or three lines of each record rather
// than all of it. The text form keeps its own order (Record<ir::Action> below).
struct Action {
  ActionType type = ActionType::tool_call;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  bool idempotent = false;
  uint32_t max_retries = 3;
  json::Object parameters;
  json::Object expected_effects;  // state keys the action declares it writes
  std::vector<std::string> state_dependencies;
  std::string id;
  std::optional<std::string> tool;
  std::vector<Precondition> preconditions;
  std::optional<uint64_t> timeout_ms;
  json::Object metadata;

  // The parameter `name`, or null.
  const json::Value* param(std::string_view name) const;
  // The "key" parameter when it holds a string.
  const std::string* key_param() const;
  bool operator==(const Action&) const = default;
};

struct ActionProposal {
  std::string id;
  std::string source = "unknown";
  std::vector<Action> actions;
  Timestamp timestamp{};
  json::Object context;
  bool operator==(const ActionProposal&) const = default;
};

// 12 lower-case hexadecimal digits cut from a fresh random version-4 UUID.
std::string default_action_id();

// One proposal document (object or array form); absent members take their defaults.
std::expected<ActionProposal, json::ReadError> read_proposal(std::string_view text);
// A JSON array of proposal documents.
std::expected<std::vector<ActionProposal>, json::ReadError> read_proposals(std::string_view text);
// A JSON object of state keys to values; anything else fails with "invalid type: {}, expected a map".
std::expected<json::Object, json::ReadError> parse_state_json(std::string_view text);
// Compact text, members in declaration order.
std::string to_json(const ActionProposal& p);

}  // namespace vek::ir

namespace vek::json {

template <>
struct Enum<ir::ActionType> {
  static constexpr std::array<std::string_view, 4> names{"tool_call", "state_write", "state_read", "assertion"};
};
template <>
struct Enum<ir::FailureBehavior> {
  static constexpr std::array<std::string_view, 3> names{"abort", "retry", "skip"};
};

template <>
struct Record<ir::Precondition> {
  using T = ir::Precondition;
  static constexpr std::string_view name = "Precondition";
  static auto fields() {
    return std::tuple{field("key", &T::key),
                      field("operator", &T::op).with_default([] { return std::string("eq"); }),
                      field("value", &T::value).defaulted(),
                      field("description", &T::description).defaulted()};
  }
};

template <>
struct Record<ir::Action> {
  using T = ir::Action;
  static constexpr std::string_view name = "Action";
  static auto fields() {
    return std::tuple{field("id", &T::id).with_default(&ir::default_action_id),
                      field("type", &T::type),
                      field("tool", &T::tool).defaulted().skip_if_empty(),
                      field("parameters", &T::parameters).defaulted(),
                      field("preconditions", &T::preconditions).defaulted(),
                      field("expected_effects", &T::expected_effects).defaulted(),
                      field("state_dependencies", &T::state_dependencies).defaulted(),
                      field("idempotent", &T::idempotent).defaulted(),
                      field("max_retries", &T::max_retries).with_default([] { return uint32_t{3}; }),
                      field("failure_behavior", &T::failure_behavior).defaulted(),
                      field("timeout_ms", &T::timeout_ms).defaulted().skip_if_empty(),
                      field("metadata", &T::metadata).defaulted()};
  }
};

template <>
struct Record<ir::ActionProposal> {
  using T = ir::ActionProposal;
  static constexpr std::string_view name = "ActionProposal";
  static auto fields() {
    return std::tuple{field("id", &T::id).with_default(&ir::default_action_id),
                      field("source", &T::source).with_default([] { return std::string("unknown"); }),
                      field("actions", &T::actions),
                      field("timestamp", &T::timestamp).with_default(&vek::now),
                      field("context", &T::context).defaulted()};
  }
};

}  // namespace vek::json
