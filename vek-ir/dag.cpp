// Dependency levels in two passes over numbered keys: the first finds the last writer of every
// key, the second gives each action one more than the highest level among its dependencies.
// Writes to one key form a chain, so the latest earlier write of that key stands for all.
#include "vek-ir/dag.hpp"

#include "vek-ir/key_table.hpp"

namespace vek::ir {

std::vector<std::vector<size_t>> execution_levels(const std::vector<Action>& actions) {
  const size_t n = actions.size();
  if (n == 0) return {};
  constexpr uint32_t kNone = KeyTable::kNone;
  KeyTable keys;
  std::vector<uint32_t> write_key(n, kNone);  // the "key" of a state write
  std::vector<size_t> last_writer;            // by key number
  auto note_writer = [&](uint32_t id, size_t i) {
    if (id >= last_writer.size()) last_writer.resize(id + 1, SIZE_MAX);
    last_writer[id] = i;
  };
  for (size_t i = 0; i < n; ++i) {
    const Action& a = actions[i];
    if (a.type == ActionType::state_write)
      if (const std::string* k = a.key_param()) note_writer(write_key[i] = keys.intern(*k), i);
    for (const auto& [k, v] : a.expected_effects) note_writer(keys.intern(k), i);
  }
  last_writer.resize(keys.size(), SIZE_MAX);

  std::vector<size_t> level(n, 0);
  std::vector<size_t> chain_level(keys.size(), SIZE_MAX);  // level of the latest state write per key
  size_t depth = 0;
  for (size_t j = 0; j < n; ++j) {
    const Action& a = actions[j];
    size_t lv = 0;
    for (const auto& dep : a.state_dependencies) {
      uint32_t id = keys.find(dep);
      if (id == kNone) continue;
      size_t w = last_writer[id];
      if (w < j) lv = std::max(lv, level[w] + 1);
    }
    if (uint32_t id = write_key[j]; id != kNone) {
      if (chain_level[id] != SIZE_MAX) lv = std::max(lv, chain_level[id] + 1);
      chain_level[id] = lv;
    }
    level[j] = lv;
    depth = std::max(depth, lv + 1);
  }

  std::vector<size_t> sizes(depth, 0);
  for (size_t j = 0; j < n; ++j) ++sizes[level[j]];
  std::vector<std::vector<size_t>> levels(depth);
  for (size_t d = 0; d < depth; ++d) levels[d].reserve(sizes[d]);
  for (size_t j = 0; j < n; ++j) levels[level[j]].push_back(j);
  return levels;
}

}  // namespace vek::ir
