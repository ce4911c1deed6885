// A flat open-addressing table that numbers distinct texts 0, 1, 2, ... in first-seen order.
// The texts are views: they must outlive the table. For the one-pass algorithms over large
// proposals, which would otherwise allocate a hash node per key.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vek::ir {

class KeyTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit KeyTable(size_t expected = 8) { grow(expected * 2 < 16 ? 16 : expected * 2); }

  // The number of `key`, given a new one when unseen.
  uint32_t intern(std::string_view key) {
    uint64_t h = std::hash<std::string_view>{}(key);
    size_t i = slot_of(key, h);
    if (slots_[i].id != kNone) return slots_[i].id;
    if ((keys_.size() + 1) * 2 > slots_.size()) {
      grow(slots_.size() * 2);
      i = slot_of(key, h);
    }
    uint32_t id = static_cast<uint32_t>(keys_.size());
    slots_[i] = {h, id};
    keys_.push_back(key);
    return id;
  }
  // The number of `key`, or kNone.
  uint32_t find(std::string_view key) const {
    return slots_[slot_of(key, std::hash<std::string_view>{}(key))].id;
  }
  size_t size() const { return keys_.size(); }
  std::string_view key(uint32_t id) const { return keys_[id]; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kNone;
  };
  size_t slot_of(std::string_view key, uint64_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id == kNone || (s.hash == h && keys_[s.id] == key)) return i;
    }
  }
  void grow(size_t capacity) {
    size_t cap = 16;
    while (cap < capacity) cap *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = s.hash & (cap - 1);
      while (slots_[i].id != kNone) i = (i + 1) & (cap - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;
};

}  // namespace vek::ir
