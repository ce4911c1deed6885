// The pre-tokenizer types of tokenizer.json.
#include "vek-tokenizer/detail/pre_tokenizer.hpp"

#include <array>

#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/regex.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::tokenizer {

namespace {

// Cuts a list of text pieces into smaller ones and, in some steps, rewrites their bytes.
// make_pre_tokenizer builds the steps from JSON; each step works on the list left by the one
// before and puts a new list in its place. The splitting steps share one path: delimiters are
// found as byte spans, match_parts adds the text between them, and emit_parts joins, drops or
// keeps the parts as a Behavior says. The at_origin mark is handed on at each cut, because
// Metaspace may depend on it.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

Result<Behavior> parse_behavior(const json::Value& v) {
  const auto* b = v.find("behavior");
  if (!b || !b->is_string()) return std::unexpected(err::missing_member("Split", "behavior"));
  const std::string& s = b->as_string();
  if (s == "Removed") return Behavior::removed;
  if (s == "Isolated") return Behavior::isolated;
  if (s == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (s == "MergedWithNext") return Behavior::merged_with_next;
  if (s == "Contiguous") return Behavior::contiguous;
  return std::unexpected(err::unknown_type("split behavior", s));
}

// Applies a delimiter behaviour to the (span, is_match) parts; appends the kept pieces.
void emit_parts(const Piece& piece, std::vector<Part> parts, Behavior behavior, std::vector<Piece>& out) {
  // Pieces are cut from the text only once the spans are final, so a merge just moves one boundary
  // and copies no text.
  struct Keep {
    Span span;
    bool remove;
  };
  std::vector<Keep> keep;
  keep.reserve(parts.size());
  switch (behavior) {
    case Behavior::isolated:
      for (auto& p : parts) keep.push_back({p.span, false});
      break;
    // Matches are marked and not left out here; the last loop drops them.
    case Behavior::removed:
      for (auto& p : parts) keep.push_back({p.span, p.is_match});
      break;
    // Joins neighbours of the same kind: parts `a`, `-`, `-`, `b` with the dashes as matches give
    // `a`, `--`, `b`. Since `prev` starts as false, the test for an empty `keep` stops an
    // unmatched first part from extending a span that is not there.
    case Behavior::contiguous: {
      bool prev = false;
      for (auto& p : parts) {
        if (p.is_match == prev && !keep.empty()) {
          keep.back().span.second = p.span.second;
        } else {
          keep.push_back({p.span, false});
        }
        prev = p.is_match;
      }
      break;
    }
    // A match joins the part before it unless that was a match too: `a`, `-`, `-`, `b` give `a-`,
    // `-`, `b`. A match at the very start stands alone.
    case Behavior::merged_with_previous: {
      bool prev = false;
      for (auto& p : parts) {
        if (p.is_match && !prev && !keep.empty()) {
          keep.back().span.second = p.span.second;
        } else {
          keep.push_back({p.span, false});
        }
        prev = p.is_match;
      }
      break;
    }
    case Behavior::merged_with_next: {
      bool prev = false;
      // Walking from the end means the part a match has to join is already stored: `a`, `-`, `-`,
      // `b` are kept as `-b`, `-`, `a`, and the reversal below restores the text order.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_match && !prev && !keep.empty()) {
          keep.back().span.first = it->span.first;
        } else {
          keep.push_back({it->span, false});
        }
        prev = it->is_match;
      }
      std::reverse(keep.begin(), keep.end());
      break;
    }
  }
  for (auto& k : keep) {
    // An empty text or an empty match gives a span without bytes, which must not become a word.
    if (k.remove || k.span.first == k.span.second) continue;
    // The mark passes only to a part that starts at byte 0. When a leading blank is removed from `
    // a`, the piece `a` starts at byte 1 and loses it.
    out.push_back({piece.text.substr(k.span.first, k.span.second - k.span.first),
                   piece.at_origin && k.span.first == 0});
  }
}

class Split final : public PreTokenizer {
 public:
  Split(Pattern p, Behavior b, bool invert) : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 4);
    std::vector<Span> m;
    for (auto& piece : pieces) {
      // The list is reused, and the spans of the last piece refer to another string, so they have
      // to go first.
      m.clear();
      if (auto r = pattern_.find_all(piece.text, m); !r) return r;
      auto parts = match_parts(piece.text, m);
      // Inverted, the pattern describes the words and the text between them becomes the delimiter.
      if (invert_) {
        for (auto& p : parts) p.is_match = !p.is_match;
      }
      emit_parts(piece, std::move(parts), behavior_, out);
    }
    pieces = std::move(out);
    return {};
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Splits at characters for which `is_delim` holds.
template <class F>
void split_chars(const Piece& piece, F is_delim, Behavior behavior, std::vector<Piece>& out) {
  std::vector<Span> m;
  const std::string& s = piece.text;
  size_t i = 0;
  while (i < s.size()) {
    // `decode` moves `i` past the character, so `b` to `i` is its byte range. Each delimiter gets
    // a span of its own; joining runs is left to the behaviour.
    size_t b = i;
    char32_t c = utf8::decode(s, i);
    if (is_delim(c)) m.emplace_back(b, i);
  }
  emit_parts(piece, match_parts(s, m), behavior, out);
}

class WhitespaceSplit final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    for (auto& p : pieces) split_chars(p, is_white_space, Behavior::removed, out);
    pieces = std::move(out);
    return {};
  }
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    for (auto& p : pieces) {
      // `a12` gives `a`, `1`, `2` with individual digits and `a`, `12` without.
      split_chars(p, unicode::is_numeric, individual_ ? Behavior::isolated : Behavior::contiguous, out);
    }
    pieces = std::move(out);
    return {};
  }

 private:
  bool individual_;
};

// Works in two passes: prefix and split on the UTF-8 text, then the byte mapping. The mapping must
// come last, as the pattern looks for blanks and letters that it would replace.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Pattern> re) : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> split;
    split.reserve(pieces.size() * 4);
    std::vector<Span> m;
    for (auto& piece : pieces) {
      // Applies to each piece, not just the one at the origin; an empty piece becomes a single
      // blank.
      if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) piece.text.insert(0, " ");
      if (re_) {
        m.clear();
        if (auto r = re_->find_all(piece.text, m); !r) return r;
        emit_parts(piece, match_parts(piece.text, m), Behavior::isolated, split);
      } else if (!piece.text.empty()) {
        split.push_back(std::move(piece));
      }
    }
    for (auto& p : split) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      // Goes byte by byte, so the two bytes of `é` become two characters. The unsigned type keeps
      // the table index from being negative.
      for (unsigned char b : p.text) mapped += byte_char(b);
      p.text = std::move(mapped);
    }
    pieces = std::move(split);
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<Pattern> re_;
};

enum class Prepend { always, first, never };

class Metaspace final : public PreTokenizer {
 public:
  // `replacement` and `rep_char` must be the same character: the string is written into the text,
  // the code point is compared when splitting.
  Metaspace(std::string replacement, char32_t rep_char, Prepend scheme, bool split)
      : rep_(std::move(replacement)), rep_char_(rep_char), scheme_(scheme), split_(split) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 2);
    for (auto& piece : pieces) {
      std::string t;
      t.reserve(piece.text.size() + rep_.size());
      // Single bytes will do, because in UTF-8 the byte of a blank never occurs inside a longer
      // character.
      for (char c : piece.text) {
        if (c == ' ') {
          t += rep_;
        } else {
          t.push_back(c);
        }
      }
      // Tested after the blanks are replaced, so a leading blank counts as the mark. With `_` as
      // the mark and scheme `always`, both ` a b` and `a b` become `_a_b`.
      bool starts = t.compare(0, rep_.size(), rep_) == 0;
      if (!starts && (scheme_ == Prepend::always || (scheme_ == Prepend::first && piece.at_origin))) {
        t.insert(0, rep_);
      }
      Piece p{std::move(t), piece.at_origin};
      if (split_) {
        // Each mark starts a new word: `_a_b` gives `_a`, `_b`. In a run only the last mark joins
        // the word, so `__a` gives `_`, `_a`.
        split_chars(p, [&](char32_t c) { return c == rep_char_; }, Behavior::merged_with_next, out);
      } else if (!p.text.empty()) {
        out.push_back(std::move(p));
      }
    }
    pieces = std::move(out);
    return {};
  }

 private:
  std::string rep_;
  char32_t rep_char_;
  Prepend scheme_;
  bool split_;
};

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::shared_ptr<const PreTokenizer>> items) : items_(std::move(items)) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : items_) {
      if (auto r = p->pre_tokenize(pieces); !r) return r;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<const PreTokenizer>> items_;
};

bool flag(const json::Value& v, std::string_view key, bool fallback) {
  const auto* f = v.find(key);
  return f && f->is_bool() ? f->as_bool() : fallback;
}

// Alternatives are tried in order, and a blank before a word goes with that word. `\s+(?!\S)`
// gives back the last blank of a run when text follows, so `a  b` is cut into `a`, one blank, and
// ` b`.
const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Gives each byte a visible character of its own. The 188 bytes in the direct ranges keep their
// number as code point; the other 68 are numbered from 256 in byte order, so the blank, byte 32,
// becomes 288.
struct ByteTable {
  std::array<std::string, 256> chars;
  // The highest code point given out is 256 + 67 = 323, within the 512 entries; the signed type
  // leaves room for -1.
  std::array<int16_t, 512> back{};
  ByteTable() {
    back.fill(-1);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool direct = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t c = direct ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      utf8::append(chars[b], c);
      back[c] = static_cast<int16_t>(b);
    }
  }
};

// Built on the first call; the language makes that initialization happen once even when threads
// race for it.
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

}  // namespace

const std::string& byte_char(unsigned char b) { return byte_table().chars[b]; }

// The bound is tested before indexing. A code point that no byte maps to, such as 32, gives -1 as
// well.
int char_byte(char32_t c) { return c < 512 ? byte_table().back[c] : -1; }

Result<std::shared_ptr<const PreTokenizer>> make_pre_tokenizer(const json::Value& v) {
  using Ptr = std::shared_ptr<const PreTokenizer>;
  if (v.is_null()) return Ptr();
  if (!v.is_object()) return std::unexpected(err::not_object("pre_tokenizer"));
  const auto* t = v.find("type");
  if (!t || !t->is_string()) return std::unexpected(err::missing_member("pre_tokenizer", "type"));
  const std::string& type = t->as_string();
  if (type == "Split") {
    const auto* p = v.find("pattern");
    if (!p) return std::unexpected(err::missing_member("Split", "pattern"));
    auto pat = Pattern::from_json(*p);
    if (!pat) return std::unexpected(pat.error());
    auto b = parse_behavior(v);
    if (!b) return std::unexpected(b.error());
    return Ptr(std::make_shared<Split>(std::move(*pat), *b, flag(v, "invert", false)));
  }
  if (type == "ByteLevel") {
    std::optional<Pattern> re;
    if (flag(v, "use_regex", true)) {
      auto p = Pattern::regex(kGpt2Pattern);
      if (!p) return std::unexpected(p.error());
      re = std::move(*p);
    }
    return Ptr(std::make_shared<ByteLevel>(flag(v, "add_prefix_space", true), std::move(re)));
  }
  if (type == "Metaspace") {
    std::string rep = "\xE2\x96\x81";
    if (const auto* r = v.find("replacement"); r && r->is_string()) rep = r->as_string();
    size_t i = 0;
    // Must be exactly one character, since splitting compares single code points; checked before
    // the decoding below.
    if (utf8::char_count(rep) != 1) return std::unexpected(err::missing_member("Metaspace", "replacement"));
    char32_t rc = utf8::decode(rep, i);
    Prepend scheme = Prepend::always;
    // A `prepend_scheme` string takes precedence; `add_prefix_space` is read only without one, and
    // with neither the scheme stays `always`.
    if (const auto* s = v.find("prepend_scheme"); s && s->is_string()) {
      if (s->as_string() == "first") {
        scheme = Prepend::first;
      } else if (s->as_string() == "never") {
        scheme = Prepend::never;
      } else if (s->as_string() != "always") {
        return std::unexpected(err::unknown_type("prepend scheme", s->as_string()));
      }
    } else if (const auto* a = v.find("add_prefix_space"); a && a->is_bool()) {
      scheme = a->as_bool() ? Prepend::always : Prepend::never;
    }
    return Ptr(std::make_shared<Metaspace>(rep, rc, scheme, flag(v, "split", true)));
  }
  if (type == "WhitespaceSplit") return Ptr(std::make_shared<WhitespaceSplit>());
  if (type == "Whitespace") {
    auto p = Pattern::regex(R"(\w+|[^\w\s]+)");
    if (!p) return std::unexpected(p.error());
    // The pattern matches words and punctuation runs, so it is inverted and the gaps are removed:
    // `hi, you` gives `hi`, `,`, `you`.
    return Ptr(std::make_shared<Split>(std::move(*p), Behavior::removed, true));
  }
  if (type == "Digits") return Ptr(std::make_shared<Digits>(flag(v, "individual_digits", false)));
  if (type == "Sequence") {
    const auto* list = v.find("pretokenizers");
    if (!list || !list->is_array()) return std::unexpected(err::missing_member("Sequence", "pretokenizers"));
    std::vector<Ptr> items;
    for (const auto& item : list->as_array()) {
      auto p = make_pre_tokenizer(item);
      if (!p) return std::unexpected(p.error());
      // A null entry means no splitting and is left out, so SequencePre holds only steps it can
      // call.
      if (*p) items.push_back(std::move(*p));
    }
    return Ptr(std::make_shared<SequencePre>(std::move(items)));
  }
  return std::unexpected(err::unknown_type("pre_tokenizer", type));
}

}  // namespace vek::tokenizer
