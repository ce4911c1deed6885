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

// The levels by their definition, one action at a time: one more than the latest earlier writer
// of each dependency, and than the latest earlier state write of its own key.
Levels reference_levels(const std::vector<Action>& actions) {
  auto writes = [](const Action& a, const std::string& key) {
    const std::string* k = a.type == ActionType::state_write ? a.key_param() : nullptr;
    return (k && *k == key) || a.expected_effects.contains(key);
  };
  std::vector<size_t> level(actions.size(), 0);
  size_t depth = 0;
  for (size_t j = 0; j < actions.size(); ++j) {
    const Action& a = actions[j];
    for (const auto& dep : a.state_dependencies)
      for (size_t i = j; i-- > 0;)
        if (writes(actions[i], dep)) {
          level[j] = std::max(level[j], level[i] + 1);
          break;
        }
    if (const std::string* k = a.type == ActionType::state_write ? a.key_param() : nullptr)
      for (size_t i = j; i-- > 0;)
        if (actions[i].type == ActionType::state_write && actions[i].key_param() && *actions[i].key_param() == *k) {
          level[j] = std::max(level[j], level[i] + 1);
          break;
        }
    depth = std::max(depth, level[j] + 1);
  }
  Levels out(depth);
  for (size_t j = 0; j < actions.size(); ++j) out[level[j]].push_back(j);
  return out;
}

// Large enough that the records are asked for ahead, with every kind of writer and reader mixed.
TEST(ExecutionLevels, LargeProposalMatchesDefinition) {
  std::vector<Action> actions;
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 1000; };
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(next() % 300);
    switch (next() % 4) {
      case 0: actions.push_back(write(key)); break;
      case 1: actions.push_back(read_dep({key, "k" + std::to_string(next() % 300)})); break;
      case 2: {
        Action a = tool();
        a.expected_effects[key] = json::Value(i);
        actions.push_back(std::move(a));
        break;
      }
      default: {
        Action a = write(key);
        a.state_dependencies = {"k" + std::to_string(next() % 300)};
        actions.push_back(std::move(a));
      }
    }
  }
  EXPECT_EQ(execution_levels(actions), reference_levels(actions));
}

}  // namespace
}  // namespace vek::ir
