// The table of built-in tools by name.
#include "vek-engine/tools/detail/builtin.hpp"

#include <utility>

namespace vek::engine::tools {

// Finds a built-in tool's function by scanning a small constant table, with nullptr for an unknown
// name. The file check builds on that lookup: each listed tool except the calculator counts, and
// unknown names do not.
BuiltinTool find_builtin(std::string_view name) {
  static constexpr std::pair<std::string_view, BuiltinTool> kTools[] = {
      {"read_file", &read_file},   {"list_dir", &list_dir},     {"find_files", &find_files}, {"grep_files", &grep_files},
      {"calculate", &calculate},   {"edit_file", &edit_file},   {"write_file", &write_file},
  };
  for (const auto& [n, fn] : kTools)
    if (n == name) return fn;
  return nullptr;
}

bool touches_files(std::string_view name) { return name != "calculate" && find_builtin(name); }

}  // namespace vek::engine::tools
