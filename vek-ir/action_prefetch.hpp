// Prefetching for the passes that walk a large proposal's actions: the dependency levels and
// the verifier. A 100,000-action proposal lies far outside the cache, and each action's record
// leads to small blocks of its own (its parameters, dependency list, preconditions), so a pass
// that waits for each record in turn spends its time waiting on memory. Asking for the record
// some actions ahead, and for the blocks it points to a few actions later (when the record
// itself has arrived), lets the loads of later actions overlap the work on the current one.
//
// Hints only: nothing here changes what a pass reads or computes, and nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vek-ir/action.hpp"

namespace vek::ir {

namespace prefetch_detail {

inline void line(const void* p) { __builtin_prefetch(p, 0, 3); }

// The lines of an object of `size` bytes at `p`.
inline void lines(const void* p, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const auto end = reinterpret_cast<uintptr_t>(p) + size;
  for (uintptr_t a = begin; a < end; a += 64) line(reinterpret_cast<const void*>(a));
}

// The tree node of a map entry: its links sit just before the entry, its key at the entry.
template <class Entry>
void node(const Entry& entry) {
  const auto at = reinterpret_cast<uintptr_t>(&entry);
  line(reinterpret_cast<const void*>(at - 16));
  line(reinterpret_cast<const void*>(at + sizeof(entry.first) - 1));
}

// How far ahead a pass asks: the record first, its blocks when it has had time to arrive.
inline constexpr size_t kRecordAhead = 16;
inline constexpr size_t kBlocksAhead = 8;

}  // namespace prefetch_detail

// Asks for the action's record.
inline void prefetch_record(const Action& a) { prefetch_detail::lines(&a, sizeof(Action)); }

// Asks for the blocks the record points to. Reads the record, so it should be asked for first.
// Of a map only the first entry is reachable without reading a node; with the usual one or two
// parameters it is the root, where a lookup of "key" ends.
inline void prefetch_blocks(const Action& a) {
  using namespace prefetch_detail;
  if (!a.parameters.empty()) node(*a.parameters.begin());
  if (!a.expected_effects.empty()) node(*a.expected_effects.begin());
  if (!a.state_dependencies.empty()) line(a.state_dependencies.data());
  if (!a.preconditions.empty()) lines(a.preconditions.data(), sizeof(Precondition));
}

// For step `i` of a pass over the actions in proposal order.
inline void prefetch_ahead(const std::vector<Action>& actions, size_t i) {
  using namespace prefetch_detail;
  if (i + kRecordAhead < actions.size()) prefetch_record(actions[i + kRecordAhead]);
  if (i + kBlocksAhead < actions.size()) prefetch_blocks(actions[i + kBlocksAhead]);
}

// For step `i` of a pass over the actions at `positions`, in that order.
template <class Position>
void prefetch_ahead(const std::vector<Action>& actions, std::span<const Position> positions, size_t i) {
  using namespace prefetch_detail;
  if (i + kRecordAhead < positions.size()) prefetch_record(actions[positions[i + kRecordAhead]]);
  if (i + kBlocksAhead < positions.size()) prefetch_blocks(actions[positions[i + kBlocksAhead]]);
}

// The same for passes that read nothing but the action ids.
inline void prefetch_ids_ahead(const std::vector<Action>& actions, size_t i) {
  using namespace prefetch_detail;
  if (i + kRecordAhead < actions.size()) lines(&actions[i + kRecordAhead].id, sizeof(std::string));
}
template <class Position>
void prefetch_ids_ahead(const std::vector<Action>& actions, std::span<const Position> positions, size_t i) {
  using namespace prefetch_detail;
  if (i + kRecordAhead < positions.size()) lines(&actions[positions[i + kRecordAhead]].id, sizeof(std::string));
}

}  // namespace vek::ir
