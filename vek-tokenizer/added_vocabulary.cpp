// Added-token tables and the two-pass cut of input text around them.
#include "vek-tokenizer/detail/added_vocabulary.hpp"

#include <algorithm>
#include <array>

#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::tokenizer {

namespace {

// Finds added tokens in input text and cuts the text into segments that are either plain text or a
// token id. from_json reads the token list and fills two tries, one matched against raw text and
// one against normalized text. extract runs split with the raw trie, normalizes the text pieces
// left over, and runs split again with the other trie. The tries and the id map hold indexes into
// tokens_, so that list must keep its order once they are built.
bool flag(const json::Value& v, std::string_view key, bool fallback) {
  const auto* f = v.find(key);
  return f && f->is_bool() ? f->as_bool() : fallback;
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over UTF-8 continuation bytes to the lead byte. For a character stored as C3 A9, i
  // moves from 1 to 0.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return utf8::decode(s, i);
}

bool word_char(char32_t c) { return c == '_' || unicode::is_alphanumeric(c); }

}  // namespace

void AddedVocabulary::Trie::insert(std::string_view pattern, int32_t token) {
  uint32_t n = 0;
  for (unsigned char c : pattern) {
    auto& next = nodes[n].next;
    // Edges are kept sorted by byte, which the binary search here and in longest_at relies on.
    auto it = std::lower_bound(next.begin(), next.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
    if (it != next.end() && it->first == c) {
      n = it->second;
      continue;
    }
    uint32_t fresh = static_cast<uint32_t>(nodes.size());
    // `next` refers into nodes, so the edge is added before nodes grows.
    next.insert(it, {c, fresh});
    nodes.emplace_back();
    n = fresh;
  }
  // The first token of a given pattern keeps it.
  if (nodes[n].token < 0) nodes[n].token = token;
  // Lets split pass over bytes that start no pattern without walking the trie.
  if (!pattern.empty()) first[static_cast<unsigned char>(pattern[0])] = true;
}

std::pair<int32_t, size_t> AddedVocabulary::Trie::longest_at(std::string_view text, size_t pos) const {
  std::pair<int32_t, size_t> best{-1, 0};
  uint32_t n = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const auto& next = nodes[n].next;
    auto it = std::lower_bound(next.begin(), next.end(), c, [](const auto& e, unsigned char b) { return e.first < b; });
    if (it == next.end() || it->first != c) break;
    n = it->second;
    // The walk goes on after a hit, so a longer pattern wins. With "ab" and "abcd" stored, "abcx"
    // gives "ab" with length 2.
    if (nodes[n].token >= 0) best = {nodes[n].token, i + 1 - pos};
  }
  return best;
}

Result<AddedVocabulary> AddedVocabulary::from_json(const json::Value& list, const Normalizer* normalizer) {
  AddedVocabulary av;
  if (list.is_null()) return av;
  if (!list.is_array()) return std::unexpected(err::missing_member("tokenizer", "added_tokens"));
  for (const auto& t : list.as_array()) {
    const auto* content = t.find("content");
    const auto* id = t.find("id");
    if (!content || !content->is_string()) return std::unexpected(err::missing_member("added token", "content"));
    if (!id || !id->is_u64() || id->as_u64() > UINT32_MAX) return std::unexpected(err::missing_member("added token", "id"));
    AddedToken tok;
    tok.content = content->as_string();
    tok.id = static_cast<uint32_t>(id->as_u64());
    tok.special = flag(t, "special", false);
    tok.single_word = flag(t, "single_word", false);
    tok.lstrip = flag(t, "lstrip", false);
    tok.rstrip = flag(t, "rstrip", false);
    // Without an explicit setting, special tokens match raw text and the others match normalized
    // text.
    tok.normalized = flag(t, "normalized", !tok.special);
    // Skipped only after content and id were checked, so an empty entry with a bad id still fails
    // the load.
    if (tok.content.empty()) continue;
    // For repeated content or id the maps keep the last entry, while the trie keeps the first.
    av.by_content_.insert_or_assign(tok.content, tok.id);
    av.by_id_.insert_or_assign(tok.id, av.tokens_.size());
    av.tokens_.push_back(std::move(tok));
  }
  for (size_t i = 0; i < av.tokens_.size(); ++i) {
    const auto& tok = av.tokens_[i];
    if (!tok.normalized) {
      av.raw_.insert(tok.content, static_cast<int32_t>(i));
      continue;
    }
    std::string pattern = tok.content;
    if (normalizer) {
      // The pattern gets the same normalization as the text it will be compared with.
      if (auto r = normalizer->normalize(pattern); !r) return std::unexpected(r.error());
    }
    av.normalized_.insert(pattern, static_cast<int32_t>(i));
  }
  return av;
}

void AddedVocabulary::split(std::string_view text, const Trie& trie, bool at_origin, std::vector<Segment>& out) const {
  if (trie.empty()) {
    if (!text.empty()) out.push_back({std::string(text), std::nullopt, at_origin});
    return;
  }
  size_t done = 0;  // end of the last emitted cut
  size_t pos = 0;
  // Skips empty ranges. A piece is at the origin only if it starts this text and the text itself
  // was at the origin.
  auto emit_text = [&](size_t b, size_t e) {
    if (b < e) out.push_back({std::string(text.substr(b, e - b)), std::nullopt, at_origin && b == 0});
  };
  while (pos < text.size()) {
    if (!trie.first[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    auto [index, len] = trie.longest_at(text, pos);
    if (index < 0) {
      ++pos;
      continue;
    }
    const AddedToken& tok = tokens_[static_cast<size_t>(index)];
    size_t start = pos, stop = pos + len;
    // Moved on before the single_word test, so a rejected match is passed over whole and stays
    // part of the surrounding text.
    pos = stop;
    if (tok.single_word) {
      bool start_space = start == 0 || !word_char(last_char(text.substr(0, start)));
      // decode advances its index, so it gets a copy and stop keeps its value.
      size_t j = stop;
      bool stop_space = stop == text.size() || !word_char(utf8::decode(text, j));
      if (!start_space || !stop_space) continue;
    }
    // Takes in the white space before the token, but not back past `done`, which earlier cuts
    // already used.
    if (tok.lstrip) start = std::max(trim_end_white_space(text.substr(0, start)).size(), done);
    if (tok.rstrip) stop = text.size() - trim_start_white_space(text.substr(stop)).size();
    emit_text(done, start);
    out.push_back({std::string(), tok.id, false});
    done = stop;
  }
  emit_text(done, text.size());
}

Result<void> AddedVocabulary::extract(std::string_view text, const Normalizer* normalizer,
                                      std::vector<Segment>& out) const {
  std::vector<Segment> first;
  split(text, raw_, true, first);
  for (auto& seg : first) {
    if (seg.id) {
      out.push_back(std::move(seg));
      continue;
    }
    if (normalizer) {
      // With a lower-casing normalizer and raw token "<S>", "A<S>B" becomes "a", the token, "b".
      // If this fails, earlier segments are already in `out`.
      if (auto r = normalizer->normalize(seg.text); !r) return r;
    }
    split(seg.text, normalized_, seg.at_origin, out);
  }
  return {};
}

std::optional<uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  auto it = by_content_.find(content);
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

const AddedToken* AddedVocabulary::by_id(uint32_t id) const {
  auto it = by_id_.find(id);
  // The pointer leads into tokens_ and is valid only as long as that list is unchanged.
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

bool AddedVocabulary::is_special(uint32_t id) const {
  const auto* t = by_id(id);
  return t && t->special;
}

}  // namespace vek::tokenizer
