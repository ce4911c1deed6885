// Unigram: the segmentation of a word into vocabulary pieces with the highest total score
// (Viterbi over byte positions); a character no piece covers costs the lowest score minus 10.
#include <cmath>
#include <limits>

#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/model.hpp"
#include "vek-tokenizer/detail/vocab.hpp"

namespace vek::tokenizer {

namespace {

// Loads a scored piece list and splits words into the pieces with the best total. make_unigram
// fills the table, the scores and the limits derived from them, then hands the model out as const.
// tokenize makes a forward pass that records the best way to reach each byte position, walks back
// from the end to recover the spans, and emits their ids in text order. Ids index scores directly,
// so the table and the score list must be filled in step.
class Unigram final : public Model {
 public:
  Vocab vocab;
  std::vector<double> scores;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  // Starts at infinity so that the first score loaded replaces it.
  double min_score = std::numeric_limits<double>::infinity();
  // Bounds the lookups made from each position; a value below the longest piece would hide that
  // piece from the search.
  size_t max_piece_bytes = 0;

  Result<void> tokenize(std::string_view s, std::vector<uint32_t>& out) const override {
    if (s.empty()) return {};
    struct Node {
      uint32_t id = 0;
      double score = 0;
      // Byte where the winning piece begins; -1 marks a position not reached yet, whose score of 0
      // must not be compared.
      int64_t starts_at = -1;
    };
    const double unk_score = min_score - 10.0;
    // One node per byte boundary, including the end. With a at -1, b at -2 and ab at -2.5, the
    // text ab reaches node 2 first at -2.5; a then b gives -3 and does not replace it.
    std::vector<Node> best(s.size() + 1);
    size_t at = 0;
    while (at < s.size()) {
      double here = best[at].score;
      size_t next = at;
      utf8::decode(s, next);
      size_t mblen = next - at;
      bool single = false;
      size_t limit = std::min(max_piece_bytes, s.size() - at);
      // Pieces are tried shortest first; a later one must score strictly higher.
      for (size_t len = 1; len <= limit; ++len) {
        auto id = vocab.find(s.substr(at, len));
        if (!id) continue;
        Node& target = best[at + len];
        double cand = scores[*id] + here;
        if (target.starts_at < 0 || cand > target.score) {
          target = {*id, cand, static_cast<int64_t>(at)};
        }
        // A piece covering exactly this character makes the next character boundary reachable, so
        // no unknown edge is needed.
        if (len == mblen) single = true;
      }
      if (!single) {
        // Reached whenever the character has no piece of its own, even if a longer piece covers
        // it. Without an unknown id the call fails here, before anything is added to out.
        if (!unk_id) return std::unexpected(err::missing_unk_id());
        Node& target = best[at + mblen];
        double cand = unk_score + here;
        if (target.starts_at < 0 || cand > target.score) target = {*unk_id, cand, static_cast<int64_t>(at)};
      }
      // Steps by whole characters. The single piece or the unknown edge has set the node at next,
      // so each position visited has a valid predecessor for the walk back.
      at = next;
    }
    // Walk back; runs of unknown pieces fuse into one token.
    std::vector<std::pair<size_t, size_t>> spans;  // pieces, reversed
    std::vector<bool> is_unk;
    size_t end = s.size();
    size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& n = best[end];
      size_t start = static_cast<size_t>(n.starts_at);
      if (unk_id && n.id == *unk_id) {
        if (!in_unk) {
          unk_end = end;
          in_unk = true;
        }
      } else {
        if (in_unk) {
          // A known piece closes the run to its right, so the run is stored before the piece. For
          // a, x, y, b with x and y unknown, the spans come out as b, xy, a.
          spans.emplace_back(end, unk_end);
          is_unk.push_back(true);
          in_unk = false;
        }
        spans.emplace_back(start, end);
        is_unk.push_back(false);
      }
      end = start;
    }
    // A run that reaches the start of the text has no known piece before it to close it.
    if (in_unk) {
      spans.emplace_back(0, unk_end);
      is_unk.push_back(true);
    }
    for (size_t k = spans.size(); k-- > 0;) {
      std::string_view piece = s.substr(spans[k].first, spans[k].second - spans[k].first);
      if (!is_unk[k]) {
        out.push_back(*vocab.find(piece));
        continue;
      }
      // A fused run can itself be an entry, as when the text spells the unknown token.
      if (auto id = vocab.find(piece)) {
        out.push_back(*id);
        continue;
      }
      // Byte tokens are all or nothing: U+00E9 needs both <0xC3> and <0xA9>. If one is missing,
      // the collected ids are dropped and the whole run becomes one unknown id.
      if (byte_fallback) {
        std::vector<uint32_t> bytes;
        bool all = true;
        for (unsigned char c : piece) {
          auto id = vocab.find(fmt::format("<0x{:02X}>", c));
          if (!id) {
            all = false;
            break;
          }
          bytes.push_back(*id);
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      out.push_back(*unk_id);
    }
    return {};
  }
  std::optional<uint32_t> token_to_id(std::string_view t) const override { return vocab.find(t); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab.token(id); }
  // One past the highest id, so a token listed twice counts twice.
  size_t vocab_size() const override { return vocab.id_bound(); }
};

}  // namespace

Result<std::shared_ptr<const Model>> make_unigram(const json::Value& v) {
  auto m = std::make_shared<Unigram>();
  const auto* vocab = v.find("vocab");
  if (!vocab || !vocab->is_array()) return std::unexpected(err::missing_member("Unigram", "vocab"));
  const auto& list = vocab->as_array();
  m->vocab.reserve(list.size());
  m->scores.reserve(list.size());
  for (size_t id = 0; id < list.size(); ++id) {
    const auto& e = list[id];
    if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() || !e.as_array()[1].is_number()) {
      return std::unexpected(err::missing_member("Unigram", "vocab"));
    }
    const std::string& piece = e.as_array()[0].as_string();
    double score = e.as_array()[1].as_f64();
    // For a token listed at 3 and 7, find returns 7. A score is still pushed for both entries,
    // which keeps scores[7] the right one.
    m->vocab.insert(piece, static_cast<uint32_t>(id));
    m->scores.push_back(score);
    m->min_score = std::min(m->min_score, score);
    m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
  }
  if (const auto* u = v.find("unk_id"); u && !u->is_null()) {
    if (!u->is_u64()) return std::unexpected(err::missing_member("Unigram", "unk_id"));
    // tokenize compares and emits this id without a further range check.
    if (u->as_u64() >= list.size()) return std::unexpected(err::unk_id_range(u->as_u64(), list.size()));
    m->unk_id = static_cast<uint32_t>(u->as_u64());
  }
  // A value that is not a boolean is ignored and leaves the fallback off.
  if (const auto* b = v.find("byte_fallback"); b && b->is_bool()) m->byte_fallback = b->as_bool();
  return std::shared_ptr<const Model>(std::move(m));
}

}  // namespace vek::tokenizer
