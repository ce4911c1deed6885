// The ids of a proposal's actions copied into one buffer, each with its hash, and the search for
// the last action that bears an id. The verifier reads ids again after its one pass over the
// records: for a large proposal the records lie outside the cache, this buffer mostly inside.
// The hashes are taken as the ids are copied, on the threads that read the records, so the
// search later hashes nothing. A plain value; any thread may read one at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"
#include "vek-base/hash.hpp"

namespace vek::verify {

class ActionIds {
 public:
  explicit ActionIds(size_t expected = 0) {
    starts_.reserve(expected + 1);
    hashes_.reserve(expected);
  }

  // The id of the next position.
  // Panics past 4 GiB of ids.
  void push_back(std::string_view id) {
    texts_.append(id);
    if (texts_.size() > UINT32_MAX) panic("verify: {} bytes of action ids do not fit 32-bit offsets", texts_.size());
    starts_.push_back(static_cast<uint32_t>(texts_.size()));
    hashes_.push_back(siphash13(id, *key_));
  }
  // The ids of `other` after these, in its order.
  // Panics past 4 GiB of ids.
  void append(const ActionIds& other) {
    const size_t base = texts_.size();
    texts_.append(other.texts_);
    if (texts_.size() > UINT32_MAX) panic("verify: {} bytes of action ids do not fit 32-bit offsets", texts_.size());
    for (size_t i = 1; i < other.starts_.size(); ++i) starts_.push_back(static_cast<uint32_t>(base + other.starts_[i]));
    hashes_.insert(hashes_.end(), other.hashes_.begin(), other.hashes_.end());
  }
  size_t size() const { return starts_.size() - 1; }
  std::string_view operator[](uint32_t i) const { return {texts_.data() + starts_[i], starts_[i + 1] - starts_[i]}; }

  // For each of the positions `asked`, the last position whose id is the same text. A match of
  // hashes is confirmed by comparing the texts; the process's key keeps outside ids from
  // choosing table slots.
  std::vector<uint32_t> last_of_same_id(std::span<const uint32_t> asked) const {
    return last_of(asked, [&](uint32_t i) { return hashes_[i]; });
  }
  // The same with every id hashed by `hash` instead: any hash gives the same answer.
  template <class Hash>
  std::vector<uint32_t> last_of_same_id(std::span<const uint32_t> asked, Hash hash) const {
    return last_of(asked, [&](uint32_t i) { return static_cast<uint64_t>(hash((*this)[i])); });
  }

 private:
  template <class HashOf>
  std::vector<uint32_t> last_of(std::span<const uint32_t> asked, HashOf hash_of) const;

  std::string texts_;                // every id, one after another
  std::vector<uint32_t> starts_{0};  // where id i starts in texts_; one more entry for the end
  std::vector<uint64_t> hashes_;     // by position: siphash13 of its id under *key_
  const HashKey* key_ = &process_hash_key();
};

template <class HashOf>
std::vector<uint32_t> ActionIds::last_of(std::span<const uint32_t> asked, HashOf hash_of) const {
  constexpr uint32_t kNone = UINT32_MAX;
  // The distinct ids asked for, in a table by hash: the low bits pick the slot, the high ones
  // are kept to pass over most other ids without reading their text.
  struct Slot {
    uint32_t tag = 0;
    uint32_t distinct = kNone;
  };
  struct Distinct {
    uint32_t first;  // the asked position that brought it: its text is the id
    uint32_t last;   // the last position so far with that text
  };
  size_t capacity = 16;
  while (capacity < asked.size() * 2) capacity *= 2;
  const size_t mask = capacity - 1;
  std::vector<Slot> slots(capacity);
  std::vector<Distinct> distinct;
  // The slot of the id at `i`, or the empty one where it would go.
  auto slot_of = [&](uint32_t i, uint64_t h) -> Slot& {
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t k = h & mask;; k = (k + 1) & mask) {
      Slot& s = slots[k];
      if (s.distinct == kNone) return s;
      const uint32_t first = distinct[s.distinct].first;
      if (s.tag == tag && (first == i || (*this)[first] == (*this)[i])) return s;
    }
  };
  // Reads a batch of hashes before probing, asking for their slots, so that the probes, which
  // land anywhere in a table larger than a core's cache, overlap.
  constexpr size_t kBatch = 16;
  uint64_t hashes[kBatch];
  auto in_batches = [&](size_t count, auto position, auto visit) {
    for (size_t b = 0; b < count; b += kBatch) {
      const size_t end = std::min(count, b + kBatch);
      for (size_t k = b; k < end; ++k) {
        hashes[k - b] = hash_of(position(k));
        __builtin_prefetch(&slots[hashes[k - b] & mask]);
      }
      for (size_t k = b; k < end; ++k) visit(k, slot_of(position(k), hashes[k - b]), hashes[k - b]);
    }
  };

  if (asked.empty()) return {};
  std::vector<uint32_t> distinct_of(asked.size());
  in_batches(asked.size(), [&](size_t k) { return asked[k]; }, [&](size_t k, Slot& s, uint64_t h) {
    if (s.distinct == kNone) {
      s = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(distinct.size())};
      distinct.push_back({asked[k], asked[k]});
    }
    distinct_of[k] = s.distinct;
  });
  // Then every id from the first asked on, in order, so each distinct one ends at its last. A
  // bit for each asked hash (its tag's low bits, some 16 bits per id asked, within a core's
  // cache) lets most others pass without a probe: an id equal to one asked has its hash, so
  // its bit is set.
  size_t filter_bits = 64;
  while (filter_bits < distinct.size() * 16) filter_bits *= 2;
  const size_t filter_mask = filter_bits - 1;
  std::vector<uint64_t> filter(filter_bits / 64);
  for (const Distinct& d : distinct) {
    const uint64_t bit = hash_of(d.first) >> 32 & filter_mask;
    filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  const uint32_t from = *std::min_element(asked.begin(), asked.end());
  uint32_t at[kBatch];
  for (size_t b = from; b < size(); b += kBatch) {
    const size_t end = std::min(size(), b + kBatch);
    size_t found = 0;
    for (size_t i = b; i < end; ++i) {
      const uint64_t h = hash_of(static_cast<uint32_t>(i));
      const uint64_t bit = h >> 32 & filter_mask;
      if (!(filter[bit / 64] >> (bit % 64) & 1)) continue;
      __builtin_prefetch(&slots[h & mask]);
      hashes[found] = h;
      at[found++] = static_cast<uint32_t>(i);
    }
    for (size_t k = 0; k < found; ++k)
      if (const Slot& s = slot_of(at[k], hashes[k]); s.distinct != kNone) distinct[s.distinct].last = at[k];
  }
  std::vector<uint32_t> out(asked.size());
  for (size_t k = 0; k < asked.size(); ++k) out[k] = distinct[distinct_of[k]].last;
  return out;
}

}  // namespace vek::verify
