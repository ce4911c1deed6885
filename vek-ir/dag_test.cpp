// Dependency levels: writers, ordered writes, dependencies on later or missing writers.
#include <gtest/gtest.h>

#include "vek-ir/dag.hpp"

namespace vek::ir {
namespace {

using Levels = std::vector<std::vector<size_t>>;

Action write(std::string key) {
  Action a;
  a.type = ActionType::state_write;
  a.parameters["key"] = json::Value(std::move(key));
  return a;
}
Action read_dep(std::vector<std::string> deps) {
  Action a;
  a.type = ActionType::state_read;
  a.state_dependencies = std::move(deps);
  return a;
}
Action tool() {
  Action a;
  a.type = ActionType::tool_call;
  a.tool = "t";
  return a;
}

TEST(ExecutionLevels, Cases) {
  Action effects = tool();
  effects.expected_effects["z"] = json::Value(1);
  Action numeric_key;
  numeric_key.type = ActionType::state_write;
  numeric_key.parameters["key"] = json::Value(5);
  Action reader_of_x;
  reader_of_x.type = ActionType::state_read;
  reader_of_x.parameters["key"] = json::Value("x");
  struct Case {
    const char* name;
    std::vector<Action> actions;
    Levels levels;
  } cases[] = {
      {"empty", {}, {}},
      {"independent tools", {tool(), tool()}, {{0, 1}}},
      {"reader after writer", {write("x"), read_dep({"x"}), write("y")}, {{0, 2}, {1}}},
      // The reader waits for the latest writer before it, whatever writes come after it.
      {"reader after the latest earlier writer", {write("x"), read_dep({"x"}), write("x")}, {{0}, {1, 2}}},
      {"reader after the latest of two earlier writers", {write("x"), write("x"), read_dep({"x"}), write("x")},
       {{0}, {1}, {2, 3}}},
      {"writes of one key keep their order", {write("x"), write("y"), write("x"), write("x")}, {{0, 1}, {2}, {3}}},
      {"dependency nobody writes", {read_dep({"missing"}), tool()}, {{0, 1}}},
      {"own expected effect is no dependency", {[&] { auto a = effects; a.state_dependencies = {"z"}; return a; }()}, {{0}}},
      {"expected effects make a writer", {effects, read_dep({"z"})}, {{0}, {1}}},
      {"a read's own key parameter is no dependency", {write("x"), reader_of_x}, {{0, 1}}},
      {"non-string key writes nothing", {numeric_key, numeric_key, read_dep({"5"})}, {{0, 1, 2}}},
      {"chain", {write("a"), read_dep({"a"}), [] { auto a = write("b"); a.state_dependencies = {"a"}; return a; }(),
                 read_dep({"b", "a"})},
       {{0}, {1, 2}, {3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(execution_levels(c.actions), c.levels) << c.name;
}

}  // namespace
}  // namespace vek::ir
