// Building, erasing and sweeping the retrieval index.
#include "vek-memgine/term_index.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vek::memgine {

namespace {

TermSet stems_of(const TermSet& items) {
  TermSet out;
  out.reserve(items.size());
  for (const auto& w : items) out.push_back(stem_term(w));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void TermIndex::insert(uint32_t slot, std::string_view key, std::string_view body, ContentType type) {
  erase(slot);
  if (slot >= entry_of_.size()) {
    entry_of_.resize(slot + 1, kNoEntry);
    version_.resize(slot + 1, 0);
    postings_of_.resize(slot + 1, 0);
  }
  std::string text = lowercase(fmt::format("{} {}", key, body));
  uint32_t version = ++version_[slot];

  TermSet keywords = keyword_set(text, type);
  TermSet words = word_set(text);
  postings_of_[slot] = 0;
  add_items(Field::keyword_stem, slot, stems_of(keywords));
  add_items(Field::keyword, slot, keywords);
  add_items(Field::word_stem, slot, stems_of(words));
  add_items(Field::word, slot, words);

  entry_of_[slot] = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{arena_.size(), static_cast<uint32_t>(text.size()), slot, version});
  arena_.append(text);
  arena_.push_back('\n');
  live_bytes_ += text.size() + 1;
}

void TermIndex::add_items(Field field, uint32_t slot, const TermSet& items) {
  auto& lists = lists_[static_cast<size_t>(field)];
  for (const auto& item : items) {
    auto it = lists.find(item);
    if (it == lists.end()) it = lists.emplace(item, std::vector<Posting>{}).first;
    it->second.push_back(Posting{slot, version_[slot]});
  }
  postings_of_[slot] += static_cast<uint32_t>(items.size());
  live_postings_ += items.size();
}

void TermIndex::erase(uint32_t slot) {
  if (slot >= entry_of_.size() || entry_of_[slot] == kNoEntry) return;
  live_bytes_ -= entries_[entry_of_[slot]].length + 1;
  entry_of_[slot] = kNoEntry;
  ++version_[slot];
  live_postings_ -= postings_of_[slot];
  stale_postings_ += postings_of_[slot];
  postings_of_[slot] = 0;
  sweep_if_stale();
}

void TermIndex::clear() {
  for (auto& lists : lists_) lists.clear();
  arena_.clear();
  entries_.clear();
  entry_of_.clear();
  version_.clear();
  postings_of_.clear();
  live_postings_ = stale_postings_ = live_bytes_ = 0;
}

void TermIndex::sweep_if_stale() {
  if (stale_postings_ > 4096 && stale_postings_ > live_postings_) {
    for (auto& lists : lists_) {
      for (auto it = lists.begin(); it != lists.end();) {
        auto& v = it->second;
        std::erase_if(v, [&](const Posting& p) { return !current(p.slot, p.version); });
        it = v.empty() ? lists.erase(it) : std::next(it);
      }
    }
    stale_postings_ = 0;
  }
  if (arena_.size() > 65536 && arena_.size() - live_bytes_ > live_bytes_) {
    std::string arena;
    arena.reserve(live_bytes_);
    std::vector<Entry> entries;
    for (const Entry& e : entries_) {
      if (!current(e.slot, e.version)) continue;
      entry_of_[e.slot] = static_cast<uint32_t>(entries.size());
      entries.push_back(Entry{arena.size(), e.length, e.slot, e.version});
      arena.append(arena_, e.offset, e.length + 1);
    }
    arena_ = std::move(arena);
    entries_ = std::move(entries);
  }
}

const TermIndex::Entry& TermIndex::entry_at(size_t at) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), at,
                             [](size_t offset, const Entry& e) { return offset < e.offset; });
  return *std::prev(it);
}

std::string_view TermIndex::text(uint32_t slot) const {
  if (slot >= entry_of_.size() || entry_of_[slot] == kNoEntry) return {};
  const Entry& e = entries_[entry_of_[slot]];
  return std::string_view(arena_).substr(e.offset, e.length);
}

size_t TermIndex::memory_bytes() const {
  size_t bytes = arena_.capacity() + entries_.capacity() * sizeof(Entry) +
                 (entry_of_.capacity() + version_.capacity() + postings_of_.capacity()) * sizeof(uint32_t);
  for (const auto& lists : lists_) {
    bytes += lists.bucket_count() * sizeof(void*);
    for (const auto& [item, postings] : lists) {
      // A map node: its links, the key (with its heap text when longer than the inline buffer)
      // and the list.
      bytes += sizeof(void*) * 2 + sizeof(std::string) + sizeof(std::vector<Posting>) +
               (item.capacity() > 15 ? item.capacity() + 1 : 0) + postings.capacity() * sizeof(Posting);
    }
  }
  return bytes;
}

}  // namespace vek::memgine
