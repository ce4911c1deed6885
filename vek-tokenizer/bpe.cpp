// Byte-pair encoding: a word starts as its characters (or their byte tokens, or the unknown
// token) and the ranked merges are applied lowest rank first, leftmost first among equals.
#include <algorithm>
#include <array>
#include <queue>

#include "vek-base/mutex.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/model.hpp"
#include "vek-tokenizer/detail/vocab.hpp"

namespace vek::tokenizer {

namespace {

// Turns one word into token ids using a vocabulary and a table of ranked pair merges. make_bpe
// validates the JSON, resolves each merge to ids and hands out the model as const. tokenize tries
// a whole-word lookup if ignore_merges is set, then the cache, and then merge_word. merge_word
// keeps the word as a linked list inside a vector and takes merge candidates from a priority
// queue, discarding those that earlier merges made stale. The cache is shared between callers
// under a reader-writer lock.
struct MergeHash {
  size_t operator()(uint64_t k) const noexcept {
    // The left id fills the upper half of the key. This shift folds it into the lower half, and
    // the one after the multiplication brings the mixed upper bits down again.
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
};

// rank is the merge's position in the list, lower being applied first, and new_id is the token
// that replaces the pair.
struct MergeInfo {
  uint32_t rank;
  uint32_t new_id;
};

// The order of the pair counts: (1, 2) gives 4294967298 and (2, 1) gives 8589934593.
inline uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

// make_bpe fills the public fields before sharing the model. They must not change later, since
// cached results were computed from them.
class Bpe final : public Model {
 public:
  Vocab vocab;
  std::unordered_map<uint64_t, MergeInfo, MergeHash> merges;
  std::optional<std::string> unk_token;
  // prefix and suffix are either absent or non-empty; make_bpe resets empty ones.
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  // Indexed by byte value; an entry is empty when the vocabulary has no token for that byte.
  std::array<std::optional<uint32_t>, 256> byte_ids;

  // Appends to `out` and leaves it untouched on failure, because merge_word writes to a local
  // list.
  Result<void> tokenize(std::string_view word, std::vector<uint32_t>& out) const override {
    if (word.empty()) return {};
    if (ignore_merges) {
      if (auto id = vocab.find(word)) {
        out.push_back(*id);
        return {};
      }
    }
    {
      // The read lock ends with this block, so merging runs unlocked. Two threads may work out the
      // same word; emplace then keeps the first result, and both are equal.
      ReadLock lock(cache_mutex_);
      auto it = cache_.find(word);
      if (it != cache_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return {};
      }
    }
    std::vector<uint32_t> ids;
    if (auto r = merge_word(word, ids); !r) return r;
    // Copied out first, because the cache takes `ids` by move below.
    out.insert(out.end(), ids.begin(), ids.end());
    if (word.size() < kMaxCachedWord) {
      WriteLock lock(cache_mutex_);
      // Nothing is evicted: once 10000 words are stored, new ones are computed on each call.
      if (cache_.size() < kCacheCapacity) cache_.emplace(std::string(word), std::move(ids));
    }
    return {};
  }
  std::optional<uint32_t> token_to_id(std::string_view t) const override { return vocab.find(t); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab.token(id); }
  size_t vocab_size() const override { return vocab.id_bound(); }

 private:
  static constexpr size_t kMaxCachedWord = 256;
  static constexpr size_t kCacheCapacity = 10000;

  // prev and next are indexes into the symbol vector, with -1 for no neighbour. len counts bytes
  // of the word, and 0 marks a symbol swallowed by its left neighbour.
  struct Symbol {
    uint32_t id;
    int32_t prev;
    int32_t next;
    uint32_t len;
  };
  // A candidate merge of the symbol at pos with whatever follows it. It may be out of date when
  // popped, so it is checked again then.
  struct Merge {
    uint32_t rank;
    uint32_t pos;
    uint32_t new_id;
    // std::priority_queue pops the largest: the "largest" is the lowest rank, then lowest pos.
    bool operator<(const Merge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  static void add(std::vector<Symbol>& s, uint32_t id, uint32_t len) {
    int32_t n = static_cast<int32_t>(s.size());
    if (n > 0) s.back().next = n;
    s.push_back({id, n - 1, -1, len});
  }

  Result<void> merge_word(std::string_view w, std::vector<uint32_t>& ids) const {
    std::vector<Symbol> sym;
    sym.reserve(w.size());
    std::optional<std::pair<uint32_t, uint32_t>> unk;  // pending (id, byte length)
    std::string scratch;
    size_t i = 0;
    while (i < w.size()) {
      size_t start = i;
      utf8::decode(w, i);
      bool first = start == 0;
      bool last = i == w.size();
      uint32_t byte_len = static_cast<uint32_t>(i - start);
      std::string_view s = w.substr(start, byte_len);
      // With prefix "##" and suffix "</w>", the word "ab" is looked up as "a" and "##b</w>".
      // byte_len still counts only the word's own bytes.
      if ((!first && prefix) || (last && suffix)) {
        scratch.clear();
        if (!first && prefix) scratch += *prefix;
        scratch += s;
        if (last && suffix) scratch += *suffix;
        s = scratch;
      }
      if (auto id = vocab.find(s)) {
        // A pending unknown comes earlier in the word, so it is added before this symbol.
        if (unk) {
          add(sym, unk->first, unk->second);
          unk.reset();
        }
        add(sym, *id, byte_len);
        continue;
      }
      if (byte_fallback) {
        // All or nothing: if one byte has no token, the whole character goes on to the
        // unknown-token step.
        bool all = std::all_of(s.begin(), s.end(), [&](char c) { return byte_ids[static_cast<unsigned char>(c)].has_value(); });
        if (all) {
          for (char c : s) add(sym, *byte_ids[static_cast<unsigned char>(c)], 1);
          continue;
        }
      }
      // Without an unknown token, the character adds no symbol and raises no error.
      if (unk_token) {
        // Looked up only when needed, so a model whose unknown token is not in the vocabulary
        // loads, and fails at the first unknown character.
        auto unk_id = vocab.find(*unk_token);
        if (!unk_id) return std::unexpected(err::unk_token(*unk_token));
        // With fuse_unk, two unknown characters in a row give one symbol; without it they give
        // two.
        if (unk && fuse_unk) {
          unk->second += byte_len;
        } else {
          if (unk) add(sym, unk->first, unk->second);
          unk = std::make_pair(*unk_id, byte_len);
        }
      }
    }
    if (unk) add(sym, unk->first, unk->second);

    std::vector<Merge> heap_store;
    heap_store.reserve(sym.size());
    std::priority_queue<Merge> queue(std::less<Merge>(), std::move(heap_store));
    // Written as k + 1 < size, because size - 1 would wrap around for an empty list.
    for (size_t k = 0; k + 1 < sym.size(); ++k) {
      auto it = merges.find(pair_key(sym[k].id, sym[k + 1].id));
      if (it != merges.end()) queue.push({it->second.rank, static_cast<uint32_t>(k), it->second.new_id});
    }
    while (!queue.empty()) {
      Merge top = queue.top();
      queue.pop();
      Symbol& cur = sym[top.pos];
      // The symbol was swallowed or is now last. In "abc", once "a b" has merged, a queued "b c"
      // at position 1 is dropped here because its len is 0.
      if (cur.len == 0 || cur.next == -1) continue;
      size_t next_pos = static_cast<size_t>(cur.next);
      Symbol right = sym[next_pos];
      auto it = merges.find(pair_key(cur.id, right.id));
      // Either side may have changed since the entry was queued. It applies only if the present
      // pair still gives the same token.
      if (it == merges.end() || it->second.new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      sym[next_pos].len = 0;
      if (right.next > -1 && static_cast<size_t>(right.next) < sym.size()) sym[right.next].prev = static_cast<int32_t>(top.pos);
      // The new symbol forms new pairs with both neighbours, and each pair is queued under the
      // position of its left member.
      if (cur.prev >= 0) {
        auto p = merges.find(pair_key(sym[cur.prev].id, cur.id));
        if (p != merges.end()) queue.push({p->second.rank, static_cast<uint32_t>(cur.prev), p->second.new_id});
      }
      if (cur.next >= 0) {
        auto n = merges.find(pair_key(cur.id, sym[cur.next].id));
        if (n != merges.end()) queue.push({n->second.rank, top.pos, n->second.new_id});
      }
    }
    // A merge keeps the left slot, so the survivors are still in text order.
    for (const auto& s : sym) {
      if (s.len != 0) ids.push_back(s.id);
    }
    return {};
  }

  mutable SharedMutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> cache_
      GUARDED_BY(cache_mutex_);
};

// A missing member and one of another type both count as absent, not as an error.
std::optional<std::string> opt_string(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (f && f->is_string()) return f->as_string();
  return std::nullopt;
}

bool flag(const json::Value& v, std::string_view key, bool fallback) {
  const auto* f = v.find(key);
  return f && f->is_bool() ? f->as_bool() : fallback;
}

}  // namespace

// The vocabulary is read first, because the byte tokens and the merges are resolved through it.
Result<std::shared_ptr<const Model>> make_bpe(const json::Value& v) {
  auto m = std::make_shared<Bpe>();
  const auto* vocab = v.find("vocab");
  if (!vocab || !vocab->is_object()) return std::unexpected(err::missing_member("BPE", "vocab"));
  m->vocab.reserve(vocab->as_object().size());
  for (const auto& [tok, id] : vocab->as_object()) {
    // Ids must fit 32 bits, as pair_key packs two of them into one 64-bit key.
    if (!id.is_u64() || id.as_u64() > UINT32_MAX) return std::unexpected(err::missing_member("BPE", "vocab"));
    m->vocab.insert(tok, static_cast<uint32_t>(id.as_u64()));
  }
  m->unk_token = opt_string(v, "unk_token");
  m->prefix = opt_string(v, "continuing_subword_prefix");
  m->suffix = opt_string(v, "end_of_word_suffix");
  if (m->prefix && m->prefix->empty()) m->prefix.reset();
  if (m->suffix && m->suffix->empty()) m->suffix.reset();
  m->fuse_unk = flag(v, "fuse_unk", false);
  m->byte_fallback = flag(v, "byte_fallback", false);
  m->ignore_merges = flag(v, "ignore_merges", false);
  // Byte 10 is looked up as "<0x0A>", with upper-case digits.
  for (int b = 0; b < 256; ++b) m->byte_ids[b] = m->vocab.find(fmt::format("<0x{:02X}>", b));

  const auto* merges = v.find("merges");
  if (merges && !merges->is_null()) {
    if (!merges->is_array()) return std::unexpected(err::missing_member("BPE", "merges"));
    const auto& list = merges->as_array();
    m->merges.reserve(list.size());
    size_t prefix_len = m->prefix ? m->prefix->size() : 0;
    std::string joined;
    for (size_t rank = 0; rank < list.size(); ++rank) {
      const auto& item = list[rank];
      std::string_view a, b;
      if (item.is_string()) {
        // The older "a b" form: split at the first blank.
        std::string_view s = item.as_string();
        size_t sp = s.find(' ');
        if (sp == std::string_view::npos) return std::unexpected(err::missing_member("BPE", "merges"));
        a = s.substr(0, sp);
        // Further blanks stay in the right part: "a b c" splits into "a" and "b c".
        b = s.substr(sp + 1);
      } else if (item.is_array() && item.as_array().size() == 2 && item.as_array()[0].is_string() &&
                 item.as_array()[1].is_string()) {
        a = item.as_array()[0].as_string();
        b = item.as_array()[1].as_string();
      } else {
        return std::unexpected(err::missing_member("BPE", "merges"));
      }
      auto ia = m->vocab.find(a);
      if (!ia) return std::unexpected(err::merge_token(a));
      auto ib = m->vocab.find(b);
      if (!ib) return std::unexpected(err::merge_token(b));
      joined.assign(a);
      // The right part loses its continuation prefix: with "##", "a" and "##b" join to "ab". The
      // min keeps substr from throwing when b is shorter than the prefix.
      joined.append(b.substr(std::min(prefix_len, b.size())));
      auto in = m->vocab.find(joined);
      if (!in) return std::unexpected(err::merge_token(joined));
      // A pair listed twice keeps its later rank.
      m->merges.insert_or_assign(pair_key(*ia, *ib), MergeInfo{static_cast<uint32_t>(rank), *in});
    }
  }
  return std::shared_ptr<const Model>(std::move(m));
}

}  // namespace vek::tokenizer
