// The decoder types of tokenizer.json.
#include "vek-tokenizer/detail/decoder.hpp"

#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/pre_tokenizer.hpp"
#include "vek-tokenizer/detail/regex.hpp"

namespace vek::tokenizer {

namespace {

// Byte-level characters back to bytes; a token with any other character keeps its own bytes.
class ByteLevelDecoder final : public Decoder {
 public:
  // Bytes of all tokens are joined before the UTF-8 conversion, so a character whose bytes C3 and
  // A9 sit in two tokens comes out whole. The list shrinks to one string, even if it was empty.
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      // Remembers where this token starts, so its partly decoded bytes can be taken back if a
      // later character has no byte value.
      size_t mark = bytes.size();
      size_t i = 0;
      bool all = true;
      while (i < t.size()) {
        int b = char_byte(utf8::decode(t, i));
        if (b < 0) {
          all = false;
          break;
        }
        bytes.push_back(static_cast<char>(b));
      }
      if (!all) {
        bytes.resize(mark);
        bytes += t;
      }
    }
    tokens.assign(1, utf8::lossy(bytes));
    return {};
  }
};

// Works on one token at a time, so a match cannot span two tokens. If a replacement fails, the
// tokens before it are already changed.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<Span> m;
    for (auto& t : tokens)
      if (auto r = pattern_.replace_all(t, content_, m); !r) return r;
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Runs of "<0xXX>" tokens become their bytes when those form UTF-8, else one U+FFFD each.
class ByteFallbackDecoder final : public Decoder {
 public:
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    size_t count = 0;
    // Ends the current run. E2 82 AC form one character and give one string, while E2 82 alone are
    // not valid UTF-8 and give two replacement characters.
    auto flush = [&] {
      if (count == 0) return;
      if (utf8::is_valid(bytes)) {
        out.push_back(bytes);
      } else {
        for (size_t k = 0; k < count; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      count = 0;
    };
    for (auto& t : tokens) {
      int b = parse_byte(t);
      if (b >= 0) {
        bytes.push_back(static_cast<char>(b));
        ++count;
        continue;
      }
      // The run is written before the ordinary token that ended it, which keeps the order.
      flush();
      out.push_back(std::move(t));
    }
    // Needed for a run that reaches the end of the list.
    flush();
    tokens = std::move(out);
    return {};
  }

 private:
  // Answers the byte value, or -1 for text of another shape. "<0x1f>" gives 1 * 16 + 15 = 31, and
  // digits of either case are accepted.
  static int parse_byte(std::string_view t) {
    if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return -1;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int h = hex(t[3]), l = hex(t[4]);
    if (h < 0 || l < 0) return -1;
    return h * 16 + l;
  }
};

// Joins the tokens into one string, so later decoders in a sequence can match across former token
// borders but no longer see which token was first or last. An empty list becomes one empty string.
class FuseDecoder final : public Decoder {
 public:
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
    return {};
  }
};

// Removes at most start_ leading and stop_ trailing copies of c_ from each token. With start 1 and
// stop 0, two blanks before "a" become one.
class StripDecoder final : public Decoder {
 public:
  StripDecoder(char32_t c, size_t start, size_t stop) : c_(c), start_(start), stop_(stop) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      // Decoded to whole characters first, since c_ may take several bytes in UTF-8.
      std::u32string chars;
      size_t i = 0;
      while (i < t.size()) chars.push_back(utf8::decode(t, i));
      size_t b = 0;
      for (size_t k = 0; k < start_ && k < chars.size() && chars[k] == c_; ++k) b = k + 1;
      size_t e = chars.size();
      // Counts from the end without regard to b. For a single blank with start 1 and stop 1, b is
      // 1 and e is 0, so the copy loop does not run and the token becomes empty.
      for (size_t k = 0; k < stop_ && k < chars.size(); ++k) {
        size_t idx = chars.size() - k - 1;
        if (chars[idx] != c_) break;
        e = idx;
      }
      std::string out;
      for (size_t k = b; k < e; ++k) utf8::append(out, chars[k]);
      t = std::move(out);
    }
    return {};
  }

 private:
  char32_t c_;
  size_t start_, stop_;
};

// The replacement character becomes a blank; in the first token it is dropped unless the
// prepend scheme is "never".
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t rep, bool drop_first) : rep_(rep), drop_first_(drop_first) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t n = 0; n < tokens.size(); ++n) {
      const std::string& t = tokens[n];
      std::string out;
      size_t i = 0;
      while (i < t.size()) {
        char32_t c = utf8::decode(t, i);
        if (c == rep_) {
          // With "_" as the replacement and drop_first_ set, "_Hi" and "_you" become "Hi" and "
          // you".
          if (!(n == 0 && drop_first_)) out.push_back(' ');
        } else {
          utf8::append(out, c);
        }
      }
      tokens[n] = std::move(out);
    }
    return {};
  }

 private:
  char32_t rep_;
  bool drop_first_;
};

// The end-of-word suffix becomes a blank, and nothing after the last token.
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    // An empty suffix would be found at the same position again and again, and the loop below
    // would not end.
    if (suffix_.empty()) return {};
    for (size_t n = 0; n < tokens.size(); ++n) {
      std::string& t = tokens[n];
      std::string out;
      size_t pos = 0;
      while (true) {
        size_t at = t.find(suffix_, pos);
        if (at == std::string::npos) break;
        out.append(t, pos, at - pos);
        // With suffix "</w>", the tokens "lo</w>" and "w</w>" become "lo " and "w".
        if (n + 1 != tokens.size()) out.push_back(' ');
        pos = at + suffix_.size();
      }
      out.append(t, pos, std::string::npos);
      t = std::move(out);
    }
    return {};
  }

 private:
  std::string suffix_;
};

// Runs its decoders in order, each on the list the one before left behind, so their order matters.
// The first error stops the chain with the earlier changes kept. The pointers are used unchecked
// and must not be null.
class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::shared_ptr<const Decoder>> items) : items_(std::move(items)) {}
  Result<void> decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items_) {
      if (auto r = d->decode_chain(tokens); !r) return r;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<const Decoder>> items_;
};

// A missing or non-string member takes the fallback, but a string that is not exactly one
// character is an error.
Result<char32_t> one_char(const json::Value& v, std::string_view key, std::string_view what, std::string_view fallback) {
  std::string_view s = fallback;
  if (const auto* f = v.find(key); f && f->is_string()) s = f->as_string();
  if (utf8::char_count(s) != 1) return std::unexpected(err::missing_member(what, key));
  size_t i = 0;
  return utf8::decode(s, i);
}

}  // namespace

// A JSON null gives a successful result holding a null pointer, so callers must test the pointer
// as well as the result.
Result<std::shared_ptr<const Decoder>> make_decoder(const json::Value& v) {
  using Ptr = std::shared_ptr<const Decoder>;
  if (v.is_null()) return Ptr();
  if (!v.is_object()) return std::unexpected(err::not_object("decoder"));
  const auto* t = v.find("type");
  if (!t || !t->is_string()) return std::unexpected(err::missing_member("decoder", "type"));
  const std::string& type = t->as_string();
  if (type == "ByteLevel") return Ptr(std::make_shared<ByteLevelDecoder>());
  if (type == "ByteFallback") return Ptr(std::make_shared<ByteFallbackDecoder>());
  if (type == "Fuse") return Ptr(std::make_shared<FuseDecoder>());
  if (type == "Replace") {
    const auto* p = v.find("pattern");
    const auto* c = v.find("content");
    if (!p) return std::unexpected(err::missing_member("Replace", "pattern"));
    if (!c || !c->is_string()) return std::unexpected(err::missing_member("Replace", "content"));
    auto pat = Pattern::from_json(*p);
    if (!pat) return std::unexpected(pat.error());
    return Ptr(std::make_shared<ReplaceDecoder>(std::move(*pat), c->as_string()));
  }
  if (type == "Strip") {
    auto c = one_char(v, "content", "Strip", " ");
    if (!c) return std::unexpected(c.error());
    auto num = [&](std::string_view key) -> size_t {
      const auto* f = v.find(key);
      // A missing count, or one that is not an unsigned number, means nothing is stripped on that
      // side.
      return f && f->is_u64() ? static_cast<size_t>(f->as_u64()) : 0;
    };
    return Ptr(std::make_shared<StripDecoder>(*c, num("start"), num("stop")));
  }
  if (type == "Metaspace") {
    auto c = one_char(v, "replacement", "Metaspace", "\xE2\x96\x81");
    if (!c) return std::unexpected(c.error());
    bool drop_first = true;
    // prepend_scheme takes precedence; add_prefix_space is read only if it is missing or not a
    // string. With neither, the first token's replacement characters are dropped.
    if (const auto* s = v.find("prepend_scheme"); s && s->is_string()) {
      drop_first = s->as_string() != "never";
    } else if (const auto* a = v.find("add_prefix_space"); a && a->is_bool()) {
      drop_first = a->as_bool();
    }
    return Ptr(std::make_shared<MetaspaceDecoder>(*c, drop_first));
  }
  if (type == "BPEDecoder") {
    std::string suffix = "</w>";
    // A configured empty suffix is accepted and makes the decoder leave tokens as they are.
    if (const auto* s = v.find("suffix"); s && s->is_string()) suffix = s->as_string();
    return Ptr(std::make_shared<BpeDecoder>(std::move(suffix)));
  }
  if (type == "Sequence") {
    const auto* list = v.find("decoders");
    if (!list || !list->is_array()) return std::unexpected(err::missing_member("Sequence", "decoders"));
    std::vector<Ptr> items;
    for (const auto& item : list->as_array()) {
      // Recursion allows sequences within sequences, and an error in an inner decoder fails the
      // whole build.
      auto d = make_decoder(item);
      if (!d) return std::unexpected(d.error());
      // Null entries are left out, which keeps null pointers from reaching SequenceDecoder.
      if (*d) items.push_back(std::move(*d));
    }
    return Ptr(std::make_shared<SequenceDecoder>(std::move(items)));
  }
  return std::unexpected(err::unknown_type("decoder", type));
}

}  // namespace vek::tokenizer
