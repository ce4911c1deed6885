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

// The keys as one pass in order gathers them.
ActionKeys gathered_in_one_pass(const std::vector<Action>& actions) {
  ActionKeysBuilder keys(actions.size());
  for (const auto& a : actions) keys.add(a);
  return std::move(keys).finish();
}

// Read in runs of the given lengths (the last run takes the rest), numbered run by run.
ActionKeys gathered_in_runs(const std::vector<Action>& actions, std::vector<size_t> lengths) {
  ActionKeysBuilder keys(actions.size());
  size_t next = 0;
  for (size_t k = 0; k <= lengths.size(); ++k) {
    const size_t end = k < lengths.size() ? std::min(actions.size(), next + lengths[k]) : actions.size();
    ActionKeyRun run;
    for (; next < end; ++next) run.add(actions[next]);
    keys.add(run);
  }
  return std::move(keys).finish();
}

std::vector<std::string> key_texts(const KeyTable& t) {
  std::vector<std::string> out;
  for (uint32_t id = 0; id < t.size(); ++id) out.emplace_back(t.key(id));
  return out;
}

void expect_same_keys(const ActionKeys& got, const ActionKeys& want, const std::string& name) {
  EXPECT_EQ(key_texts(got.keys), key_texts(want.keys)) << name;
  EXPECT_EQ(got.write_key, want.write_key) << name;
  EXPECT_EQ(got.dep_start, want.dep_start) << name;
  EXPECT_EQ(got.deps, want.deps) << name;
  EXPECT_EQ(got.effect_start, want.effect_start) << name;
  EXPECT_EQ(got.effects, want.effects) << name;
}

// Keys shared across the runs' borders, dependencies on keys only later runs write, expected
// effects and non-string keys, in a proposal large enough to be read on several threads.
std::vector<Action> mixed_proposal(int count) {
  std::vector<Action> mixed;
  uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 1000; };
  for (int i = 0; i < count; ++i) {
    const std::string key = "k" + std::to_string(next() % 200) + (i % 3 == 0 ? "-with-a-text-too-long-to-sit-inline" : "");
    // Written only in the last sixth, named as dependencies from the start.
    const std::string late = "late" + std::to_string(next() % 40);
    switch (next() % 5) {
      case 0: mixed.push_back(i > count * 5 / 6 ? write(late) : write(key)); break;
      case 1: mixed.push_back(read_dep({late, key})); break;
      case 2: {
        Action a = tool();
        a.expected_effects[key] = json::Value(i);
        a.expected_effects[late] = json::Value(i);
        mixed.push_back(std::move(a));
        break;
      }
      case 3: {
        Action a = write(key);
        a.parameters["key"] = json::Value(i);  // not a string: writes nothing
        mixed.push_back(std::move(a));
        break;
      }
      default: mixed.push_back(tool());
    }
  }
  return mixed;
}

// However the records are cut into runs, and when a large proposal is read on several threads,
// the keys are numbered and laid out exactly as one pass does it, and the levels are the same.
TEST(ExecutionLevels, GatheringInRunsGivesOnePassResult) {
  const std::vector<Action> large = mixed_proposal(40'000);
  const ActionKeys want = gathered_in_one_pass(large);
  expect_same_keys(gather_action_keys(large), want, "read on several threads");
  EXPECT_EQ(execution_levels(large), reference_levels(large));

  const std::vector<Action> mixed = mixed_proposal(3000);
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
  } cases[] = {{"one run", {}}, {"runs of one", std::vector<size_t>(3000, 1)}, {"uneven runs", {7, 1500, 0, 2}},
               {"empty runs around", {0, 0, 3000}}};
  for (const auto& c : cases) expect_same_keys(gathered_in_runs(mixed, c.lengths), gathered_in_one_pass(mixed), c.name);
}

}  // namespace
}  // namespace vek::ir
