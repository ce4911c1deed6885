// The retrieval index of a memory graph: for every live node, the lower-cased text "{key} {body}"
// and four inverted lists (its keywords, their stems, its words and their stems), so that seed
// selection and fact scoring visit only the nodes a query term can reach instead of analysing
// every node's text on every query. It holds exactly what the plain text functions (text.hpp)
// give for each node; nothing here decides relevance.
//
// The graph keeps it in step with its nodes (insert on add and on a change of body or content
// type, erase on removal). Entries of erased nodes are dropped lazily: a list entry carries the
// version of its slot and is skipped once the slot moved on; the lists are swept when the
// skipped entries outnumber the live ones. Not thread-safe; used under the engine's lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/string_hash.hpp"
#include "vek-memgine/text.hpp"

namespace vek::memgine {

class TermIndex {
 public:
  enum class Field : uint8_t {
    keyword,       // keyword_set of the lower-cased text (by content type)
    keyword_stem,  // stem_term of each keyword
    word,          // word_set of the lower-cased text
    word_stem,     // stem_term of each word
  };

  // Indexes the node in `slot`, replacing what the slot held before.
  void insert(uint32_t slot, std::string_view key, std::string_view body, ContentType type);
  void erase(uint32_t slot);
  void clear();

  // Calls `each(slot)` once for every indexed slot whose `field` set holds `item`.
  template <class Each>
  void for_each_holder(Field field, std::string_view item, Each&& each) const {
    const auto& lists = lists_[static_cast<size_t>(field)];
    auto it = lists.find(item);
    if (it == lists.end()) return;
    for (const Posting& p : it->second)
      if (current(p.slot, p.version)) each(p.slot);
  }

  // Calls `each(slot)` once for every indexed slot whose lower-cased text contains `needle`
  // (not empty).
  template <class Each>
  void for_each_containing(std::string_view needle, Each&& each) const {
    if (needle.empty()) return;
    size_t from = 0;
    while (from < arena_.size()) {
      const void* hit = ::memmem(arena_.data() + from, arena_.size() - from, needle.data(), needle.size());
      if (!hit) return;
      size_t at = static_cast<const char*>(hit) - arena_.data();
      const Entry& e = entry_at(at);
      if (current(e.slot, e.version) && at + needle.size() <= e.offset + e.length) {
        each(e.slot);
        from = e.offset + e.length;
      } else {
        from = at + 1;
      }
    }
  }

  // The lower-cased "{key} {body}" of an indexed slot; empty for any other.
  std::string_view text(uint32_t slot) const;
  // Bytes held by the index (lists, texts and per-slot tables), for the benchmarks.
  size_t memory_bytes() const;

 private:
  struct Posting {
    uint32_t slot;
    uint32_t version;
  };
  struct Entry {
    uint64_t offset;
    uint32_t length;
    uint32_t slot;
    uint32_t version;
  };
  static constexpr uint32_t kNoEntry = UINT32_MAX;

  bool current(uint32_t slot, uint32_t version) const {
    return slot < entry_of_.size() && entry_of_[slot] != kNoEntry && version_[slot] == version;
  }
  // The entry whose text holds arena offset `at`.
  const Entry& entry_at(size_t at) const;
  void add_items(Field field, uint32_t slot, const TermSet& items);
  void sweep_if_stale();

  std::array<StringMap<std::vector<Posting>>, 4> lists_;
  std::string arena_;            // the texts one after another, each followed by a line feed
  std::vector<Entry> entries_;   // in arena order
  std::vector<uint32_t> entry_of_;  // slot -> index into entries_, kNoEntry when not indexed
  std::vector<uint32_t> version_;   // slot -> how often the slot was indexed or erased
  std::vector<uint32_t> postings_of_;  // slot -> list entries made by its current insert
  size_t live_postings_ = 0;
  size_t stale_postings_ = 0;
  size_t live_bytes_ = 0;
};

}  // namespace vek::memgine
