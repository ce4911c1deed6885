// A flat open-addressing table that numbers distinct texts 0, 1, 2, ... in first-seen order.
// For the one-pass algorithms over large proposals, which would otherwise allocate a hash node
// per key. The table keeps its own copy of every text in one buffer: a probe then compares
// against that compact buffer, never against the scattered records the text came from, which
// for large proposals lie far outside the cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/hash.hpp"

namespace vek::ir {

class KeyTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit KeyTable(size_t expected = 8) {
    grow(expected * 2 < 16 ? 16 : expected * 2);
    starts_.push_back(0);
  }

  // The number of `key`, given a new one when unseen.
  uint32_t intern(std::string_view key) { return intern(key, hash(key)); }
  // Numbers every key of `other` as `intern` would, in its order; their numbers here, by their
  // numbers there. Joins tables filled on several threads, no key hashed again.
  std::vector<uint32_t> intern_all(const KeyTable& other) {
    std::vector<uint32_t> ids(other.size());
    for (uint32_t id = 0; id < ids.size(); ++id) ids[id] = intern(other.key(id), other.hashes_[id]);
    return ids;
  }
  // The number of `key`, or kNone.
  uint32_t find(std::string_view key) const { return slots_[slot_of(key, hash(key))].id; }
  size_t size() const { return starts_.size() - 1; }
  // Valid until the next `intern`.
  std::string_view key(uint32_t id) const {
    return {texts_.data() + starts_[id], starts_[id + 1] - starts_[id]};
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = kNone;
  };
  // The low bits pick the slot; the process's key keeps outside texts from choosing them.
  static uint32_t hash(std::string_view key) { return static_cast<uint32_t>(siphash13(key, process_hash_key())); }
  // REQUIRES: `h` is hash(key).
  uint32_t intern(std::string_view key, uint32_t h) {
    size_t i = slot_of(key, h);
    if (slots_[i].id != kNone) return slots_[i].id;
    if ((size() + 1) * 2 > slots_.size()) {
      grow(slots_.size() * 2);
      i = slot_of(key, h);
    }
    uint32_t id = static_cast<uint32_t>(size());
    slots_[i] = {h, id};
    hashes_.push_back(h);
    texts_.append(key);
    starts_.push_back(texts_.size());
    return id;
  }
  size_t slot_of(std::string_view key, uint32_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id == kNone || (s.hash == h && this->key(s.id) == key)) return i;
    }
  }
  void grow(size_t capacity) {
    size_t cap = 16;
    while (cap < capacity) cap *= 2;
    slots_.assign(cap, Slot{});
    for (uint32_t id = 0; id < hashes_.size(); ++id) {
      size_t i = hashes_[id] & (cap - 1);
      while (slots_[i].id != kNone) i = (i + 1) & (cap - 1);
      slots_[i] = {hashes_[id], id};
    }
  }
  std::vector<Slot> slots_;
  std::vector<uint32_t> hashes_;  // by number
  std::string texts_;           // every key, one after another
  std::vector<size_t> starts_;  // where key i starts in texts_; one more entry for the end
};

}  // namespace vek::ir
