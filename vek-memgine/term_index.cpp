// Building, erasing and sweeping the retrieval index.
#include "vek-memgine/detail/term_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"

namespace vek::memgine {

namespace {

// Turns each node's lower-cased text into sorted, duplicate-free sets and files the slot under
// every item of them. Postings carry the slot's version, so erasing a node only raises that
// version and moves its count from live to stale; the sweep later removes the dead postings.
// White-space runs live in one shared text, with a start offset and a posting list per run, and
// these tables must change together. Stems are deduplicated again here because two different words
// can share one.
TermSet stems_of(const TermSet& items) {
  TermSet out;
  out.reserve(items.size());
  for (const auto& w : items) out.push_back(stem_term(w));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The distinct maximal runs of the text between white-space characters.
TermSet white_space_runs(std::string_view text) {
  TermSet out;
  size_t i = 0;
  size_t start = 0;
  auto close = [&](size_t end) {
    // Adjacent white space leaves nothing between start and end, so no empty run is stored.
    if (end > start) out.emplace_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    // Decoding moves i past the character, so its first byte is kept to end the run before the
    // separator.
    size_t at = i;
    if (is_white_space(utf8::decode(text, i))) {
      close(at);
      start = i;
    }
  }
  close(text.size());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Strings of up to 15 characters are taken to sit in the inline buffer and cost no heap; longer
// ones add a byte for the terminator.
size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

void TermIndex::insert(uint32_t slot, std::string_view key, std::string_view body, ContentType type) {
  // Retires the slot's earlier postings while their count is still known; this may also trigger a
  // sweep, before anything new is added.
  erase(slot);
  if (slot >= version_.size()) {
    indexed_.resize(slot + 1, 0);
    version_.resize(slot + 1, 0);
    postings_of_.resize(slot + 1, 0);
  }
  // Case is folded before the sets are built, so camel-case boundaries are gone and "getUser" is
  // indexed as "getuser".
  std::string text = unicode_lower(fmt::format("{} {}", key, body));
  // Raised before the postings are made, since they record this value.
  ++version_[slot];
  indexed_[slot] = 1;
  postings_of_[slot] = 0;

  TermSet keywords = keyword_set(text, type);
  TermSet words = word_set(text);
  add_items(Field::keyword_stem, slot, stems_of(keywords));
  add_items(Field::keyword, slot, keywords);
  add_items(Field::word_stem, slot, stems_of(words));
  add_items(Field::word, slot, words);
  add_runs(slot, white_space_runs(text));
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

void TermIndex::add_runs(uint32_t slot, const TermSet& runs) {
  for (const auto& run : runs) {
    auto it = run_ids_.find(run);
    if (it == run_ids_.end()) {
      // The id is the list count before the new list is added, so it is also the run's index in
      // run_lists_.
      it = run_ids_.emplace(run, static_cast<uint32_t>(run_lists_.size())).first;
      run_lists_.emplace_back();
      run_text_.append(run);
      // A run holds no white space, so the line feed cannot occur inside one and marks its end
      // without doubt.
      run_text_.push_back('\n');
      // One start more than there are runs: after "ab" and "c" the text is "ab\nc\n" and the
      // starts are 0, 3, 5.
      run_starts_.push_back(run_text_.size());
    }
    run_lists_[it->second].push_back(Posting{slot, version_[slot]});
  }
  postings_of_[slot] += static_cast<uint32_t>(runs.size());
  live_postings_ += runs.size();
}

void TermIndex::erase(uint32_t slot) {
  // Slots never indexed or already erased are left alone, so no posting is counted as stale twice.
  if (slot >= version_.size() || !indexed_[slot]) return;
  indexed_[slot] = 0;
  ++version_[slot];
  live_postings_ -= postings_of_[slot];
  stale_postings_ += postings_of_[slot];
  postings_of_[slot] = 0;
  sweep_if_stale();
}

void TermIndex::clear() {
  for (auto& lists : lists_) lists.clear();
  run_text_.clear();
  // The single 0 is the start of the first run to come; add_runs only appends the end of each run.
  run_starts_.assign(1, 0);
  run_lists_.clear();
  run_ids_.clear();
  indexed_.clear();
  version_.clear();
  postings_of_.clear();
  live_postings_ = stale_postings_ = 0;
}

void TermIndex::sweep_if_stale() {
  // Both limits must be passed: 5000 stale postings stay beside 6000 live ones but are swept
  // beside 4000.
  if (stale_postings_ <= 4096 || stale_postings_ <= live_postings_) return;
  auto stale = [&](const Posting& p) { return !current(p.slot, p.version); };
  for (auto& lists : lists_) {
    for (auto it = lists.begin(); it != lists.end();) {
      std::erase_if(it->second, stale);
      it = it->second.empty() ? lists.erase(it) : std::next(it);
    }
  }
  // The dictionary keeps only the runs some current text still holds.
  std::string text;
  std::vector<size_t> starts{0};
  std::vector<std::vector<Posting>> lists;
  StringMap<uint32_t> ids;
  for (size_t r = 0; r + 1 < run_starts_.size(); ++r) {
    std::erase_if(run_lists_[r], stale);
    if (run_lists_[r].empty()) continue;
    // The extra 1 drops the line feed: starts 0 and 3 give the two bytes "ab". The view points
    // into the old text, which must therefore stay in place until the loop is done.
    std::string_view run = std::string_view(run_text_).substr(run_starts_[r], run_starts_[r + 1] - run_starts_[r] - 1);
    // Surviving runs are renumbered without gaps, so the ids, lists and starts are replaced
    // together below.
    ids.emplace(std::string(run), static_cast<uint32_t>(lists.size()));
    lists.push_back(std::move(run_lists_[r]));
    text.append(run);
    text.push_back('\n');
    starts.push_back(text.size());
  }
  run_text_ = std::move(text);
  run_starts_ = std::move(starts);
  run_lists_ = std::move(lists);
  run_ids_ = std::move(ids);
  stale_postings_ = 0;
}

uint32_t TermIndex::run_at(size_t at) const {
  // Finds the first start beyond the offset and steps back one: with starts 0, 3, 5, offset 2
  // gives run 0 and offset 3 gives run 1. The offset must lie inside run_text_.
  auto it = std::upper_bound(run_starts_.begin(), run_starts_.end(), at);
  return static_cast<uint32_t>(std::distance(run_starts_.begin(), it) - 1);
}

size_t TermIndex::memory_bytes() const {
  // Capacities are summed instead of sizes, so reserved but unused room counts too; the map node
  // costs are an estimate.
  size_t bytes = run_text_.capacity() + run_starts_.capacity() * sizeof(size_t) +
                 run_lists_.capacity() * sizeof(std::vector<Posting>) + indexed_.capacity() +
                 (version_.capacity() + postings_of_.capacity()) * sizeof(uint32_t);
  for (const auto& list : run_lists_) bytes += list.capacity() * sizeof(Posting);
  bytes += run_ids_.bucket_count() * sizeof(void*);
  for (const auto& [run, _] : run_ids_) bytes += 2 * sizeof(void*) + sizeof(std::string) + sizeof(uint32_t) + heap_bytes(run);
  for (const auto& lists : lists_) {
    bytes += lists.bucket_count() * sizeof(void*);
    // A map node: its links, the key (with its heap text beyond the inline buffer) and the list.
    for (const auto& [item, postings] : lists)
      bytes += 2 * sizeof(void*) + sizeof(std::string) + sizeof(std::vector<Posting>) + heap_bytes(item) +
               postings.capacity() * sizeof(Posting);
  }
  return bytes;
}

}  // namespace vek::memgine
