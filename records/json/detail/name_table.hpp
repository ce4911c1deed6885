// A fixed set of names looked up by text: the field names of a record, built once per record type
// and then only read, so any number of threads may look names up at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::json {

class NameTable {
 public:
  // Each name with the index (>= 0) `find` answers; a name given twice keeps its first index.
  explicit NameTable(const std::vector<std::pair<std::string_view, int>>& names);

  // The index of `key`, or -1 when it is none of the names.
  [[gnu::always_inline]] int find(std::string_view key) const {
    for (size_t s = slot_of(key);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.index < 0) return -1;
      if (slot.name.size() == key.size() && same_bytes(slot.name.data(), key.data(), key.size())) return slot.index;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    int index = -1;  // -1: empty
  };
  // Names are short: compared with a few overlapping loads that stay inside both texts.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
    }
    if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  template <class W>
  static W load(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // Length, first and last byte: enough to spread the few names of a record, and cheap.
  size_t slot_of(std::string_view key) const {
    uint32_t h = static_cast<uint32_t>(key.size());
    if (!key.empty()) {
      h |= static_cast<uint32_t>(static_cast<unsigned char>(key.front())) << 8;
      h |= static_cast<uint32_t>(static_cast<unsigned char>(key.back())) << 16;
    }
    return (h * 0x9E3779B1u) >> shift_;
  }

  std::vector<Slot> slots_;  // open addressing, at most half full, so every probe ends
  size_t mask_ = 0;
  int shift_ = 32;
};

}  // namespace vek::json
