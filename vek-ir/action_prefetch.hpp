// Prefetching for the passes that walk a large proposal's actions: the dependency levels and
// the verifier. A 100,000-action proposal lies far outside the cache, and each action's record
// leads to small blocks of its own (its parameters, dependency list, preconditions), so a pass
// that waits for each record in turn spends its time waiting on memory. Asking for the record
// some actions ahead, and for the blocks it points to a few actions later (when the record
// itself has arrived), lets the loads of later actions overlap the work on the current one.
// Small proposals are not asked for.
//
// Hints only: nothing here changes what a pass reads or computes, and nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vek-ir/action.hpp"

namespace vek::ir {

namespace prefetch_detail {

inline void line(const void* p) { __builtin_prefetch(p, 0, 3); }

// Every line of an object of `Size` bytes at `p`, unrolled: its first and last byte and every
// 64 bytes between.
template <size_t Size>
void lines(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  [&]<size_t... K>(std::index_sequence<K...>) {
    (line(reinterpret_cast<const void*>(at + K * 64)), ...);
  }(std::make_index_sequence<(Size + 63) / 64>{});
  line(reinterpret_cast<const void*>(at + Size - 1));
}

// The tree node of a map's first entry: its links sit just before the entry, its key at the
// entry.
template <class Map>
void first_node(const Map& map) {
  if (map.empty()) return;
  const auto at = reinterpret_cast<uintptr_t>(&*map.begin());
  line(reinterpret_cast<const void*>(at - 16));
  line(reinterpret_cast<const void*>(at + sizeof(typename Map::key_type) - 1));
}

// How far ahead a pass asks: the record first, its blocks when it has had time to arrive.
inline constexpr size_t kRecordAhead = 16;
inline constexpr size_t kBlocksAhead = 8;

// The records and blocks of fewer actions (some 600 bytes each) fit in a core's own cache, where
// asking ahead only costs instructions.
inline bool worth_asking(const std::vector<Action>& actions) { return actions.size() >= 2048; }

}  // namespace prefetch_detail

// Asks for the action's record.
inline void prefetch_record(const Action& a) { prefetch_detail::lines<sizeof(Action)>(&a); }

// Asks for the part of the record the dependency levels read: its members up to and with
// state_dependencies.
inline void prefetch_level_record(const Action& a) {
  const auto* begin = reinterpret_cast<const char*>(&a);
  const auto* end = reinterpret_cast<const char*>(&a.state_dependencies + 1);
  for (const char* p = begin; p < end; p += 64) prefetch_detail::line(p);
  prefetch_detail::line(end - 1);
}

// The blocks the dependency levels read: a state write's parameters, the expected effects and
// the dependency list.
inline void prefetch_level_blocks(const Action& a) {
  using namespace prefetch_detail;
  first_node(a.parameters);
  first_node(a.expected_effects);
  line(a.state_dependencies.data());
}

// Asks for the blocks the record points to. Reads the record, so it should be asked for first.
// Of a map only the first entry is reachable without reading a node; with the usual one or two
// parameters it is the root, where a lookup of "key" ends. Empty lists are asked for too (a
// prefetch of any address never faults), which is cheaper than testing them.
inline void prefetch_blocks(const Action& a) {
  prefetch_level_blocks(a);
  prefetch_detail::lines<sizeof(Precondition)>(a.preconditions.data());
}

namespace prefetch_detail {

// What a pass reads of each action: its record and the blocks it points to, the part of them
// the dependency levels read, or its id alone.
enum class Reads { records, level_reads, ids };

// For step `i` of a pass of `steps` steps, step j reading `actions[at(j)]`.
template <Reads reads, class At>
void ahead(const std::vector<Action>& actions, size_t steps, size_t i, At at) {
  if (!worth_asking(actions)) return;
  if constexpr (reads == Reads::ids) {
    if (i + kRecordAhead < steps) lines<sizeof(std::string)>(&actions[at(i + kRecordAhead)].id);
  } else if constexpr (reads == Reads::level_reads) {
    if (i + kRecordAhead < steps) prefetch_level_record(actions[at(i + kRecordAhead)]);
    if (i + kBlocksAhead < steps) prefetch_level_blocks(actions[at(i + kBlocksAhead)]);
  } else {
    if (i + kRecordAhead < steps) prefetch_record(actions[at(i + kRecordAhead)]);
    if (i + kBlocksAhead < steps) prefetch_blocks(actions[at(i + kBlocksAhead)]);
  }
}

inline constexpr auto in_order = [](size_t j) { return j; };

}  // namespace prefetch_detail

// For step `i` of a pass over the actions in proposal order.
inline void prefetch_ahead(const std::vector<Action>& actions, size_t i) {
  prefetch_detail::ahead<prefetch_detail::Reads::records>(actions, actions.size(), i, prefetch_detail::in_order);
}

// The same for a pass that reads what the dependency levels read.
inline void prefetch_level_reads_ahead(const std::vector<Action>& actions, size_t i) {
  prefetch_detail::ahead<prefetch_detail::Reads::level_reads>(actions, actions.size(), i, prefetch_detail::in_order);
}

// For step `i` of a pass over the actions at `positions`, in that order.
template <class Position>
void prefetch_ahead(const std::vector<Action>& actions, std::span<const Position> positions, size_t i) {
  prefetch_detail::ahead<prefetch_detail::Reads::records>(actions, positions.size(), i,
                                                          [&](size_t j) { return positions[j]; });
}

// The same for passes that read nothing but the action ids.
inline void prefetch_ids_ahead(const std::vector<Action>& actions, size_t i) {
  prefetch_detail::ahead<prefetch_detail::Reads::ids>(actions, actions.size(), i, prefetch_detail::in_order);
}
template <class Position>
void prefetch_ids_ahead(const std::vector<Action>& actions, std::span<const Position> positions, size_t i) {
  prefetch_detail::ahead<prefetch_detail::Reads::ids>(actions, positions.size(), i,
                                                      [&](size_t j) { return positions[j]; });
}

}  // namespace vek::ir
