// The retrieval index of a memory graph: for every live node, the inverted lists of what its
// lower-cased text "{key} {body}" holds (its keywords, their stems, its words and their stems,
// and its runs between white space), so that seed selection and fact scoring visit only the
// nodes a query term can reach instead of analysing every node's text on every query. A term
// without white space occurs in a text exactly when it occurs in one of the text's runs, so
// substring tests search the dictionary of distinct runs, not the texts. It holds exactly what
// the plain text functions (text.hpp) give for each node; nothing here decides relevance.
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
#include "vek-memgine/detail/text.hpp"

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

  // Calls `each(slot)` for every indexed slot whose lower-cased text contains `needle`, which
  // must hold no white space; a slot may be named more than once.
  template <class Each>
  void for_each_containing(std::string_view needle, Each&& each) const {
    if (needle.empty()) return;
    size_t from = 0;
    while (from < run_text_.size()) {
      const void* hit = ::memmem(run_text_.data() + from, run_text_.size() - from, needle.data(), needle.size());
      if (!hit) return;
      size_t at = static_cast<const char*>(hit) - run_text_.data();
      uint32_t run = run_at(at);
      for (const Posting& p : run_lists_[run])
        if (current(p.slot, p.version)) each(p.slot);
      from = run_starts_[run + 1];  // the next run: a needle never spans the line feed between runs
    }
  }

  // Bytes held by the index (lists, dictionary and per-slot tables), for the benchmarks.
  size_t memory_bytes() const;

 private:
  struct Posting {
    uint32_t slot;
    uint32_t version;
  };

  bool current(uint32_t slot, uint32_t version) const {
    return slot < version_.size() && indexed_[slot] && version_[slot] == version;
  }
  // The run whose text holds dictionary offset `at`.
  uint32_t run_at(size_t at) const;
  void add_items(Field field, uint32_t slot, const TermSet& items);
  void add_runs(uint32_t slot, const TermSet& runs);
  void sweep_if_stale();

  std::array<StringMap<std::vector<Posting>>, 4> lists_;
  // The distinct runs of every text, each followed by a line feed, with their start offsets
  // (one more at the end) and their lists.
  std::string run_text_;
  std::vector<size_t> run_starts_{0};
  std::vector<std::vector<Posting>> run_lists_;
  StringMap<uint32_t> run_ids_;
  std::vector<uint8_t> indexed_;       // slot -> indexed now
  std::vector<uint32_t> version_;      // slot -> how often the slot was indexed or erased
  std::vector<uint32_t> postings_of_;  // slot -> list entries made by its current insert
  size_t live_postings_ = 0;
  size_t stale_postings_ = 0;
};

}  // namespace vek::memgine
