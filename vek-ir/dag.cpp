// Dependency levels in one pass: an action's level is one more than the highest level among its
// dependencies. Writes to one key form a chain, so the latest earlier write of that key stands
// for all of them.
#include "vek-ir/dag.hpp"

#include <string_view>
#include <unordered_map>

namespace vek::ir {

std::vector<std::vector<size_t>> execution_levels(const std::vector<Action>& actions) {
  const size_t n = actions.size();
  std::unordered_map<std::string_view, size_t> writers;  // key -> last position writing it
  writers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Action& a = actions[i];
    if (a.type == ActionType::state_write)
      if (const std::string* k = a.key_param()) writers[*k] = i;
    for (const auto& [k, v] : a.expected_effects) writers[k] = i;
  }

  std::vector<size_t> level(n, 0);
  std::unordered_map<std::string_view, size_t> last_write_level;  // state_write key -> level
  size_t depth = 0;
  for (size_t j = 0; j < n; ++j) {
    const Action& a = actions[j];
    size_t lv = 0;
    for (const auto& dep : a.state_dependencies) {
      auto it = writers.find(dep);
      if (it != writers.end() && it->second < j) lv = std::max(lv, level[it->second] + 1);
    }
    if (a.type == ActionType::state_write) {
      if (const std::string* k = a.key_param()) {
        auto [it, fresh] = last_write_level.try_emplace(*k, 0);
        if (!fresh) lv = std::max(lv, it->second + 1);
        level[j] = lv;
        it->second = lv;
      }
    }
    level[j] = lv;
    depth = std::max(depth, lv + 1);
  }

  std::vector<std::vector<size_t>> levels(n == 0 ? 0 : depth);
  for (size_t j = 0; j < n; ++j) levels[level[j]].push_back(j);
  return levels;
}

}  // namespace vek::ir
