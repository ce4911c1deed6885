// Building the name table: a power-of-two table at most half full.
#include "records/json/detail/name_table.hpp"

#include <bit>

namespace vek::json {

NameTable::NameTable(const std::vector<std::pair<std::string_view, int>>& names) {
  size_t size = std::bit_ceil(std::max<size_t>(4, names.size() * 2));
  slots_.resize(size);
  mask_ = size - 1;
  shift_ = 32 - std::countr_zero(size);
  for (const auto& [name, index] : names) {
    size_t s = slot_of(name);
    while (slots_[s].index >= 0 && slots_[s].name != name) s = (s + 1) & mask_;
    if (slots_[s].index < 0) slots_[s] = Slot{name, index};
  }
}

}  // namespace vek::json
