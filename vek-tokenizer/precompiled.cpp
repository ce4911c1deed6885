// Reading and applying the precompiled SentencePiece character map.
#include "vek-tokenizer/detail/precompiled.hpp"

#include <cstring>

#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::tokenizer {

namespace {

// Turns a base64 blob into a trie of 32-bit units and a pool of replacement strings, then rewrites
// text with them. from_base64 decodes the blob and hands it to from_bytes, which checks the sizes
// and copies both halves out. normalize walks the text by grapheme and asks transform for a
// replacement, first for a short grapheme as a whole, otherwise for its characters one by one.
// What has no entry is copied unchanged.
Result<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return std::unexpected(err::precompiled("invalid base64"));
    // Six bits come in per character and a byte goes out once eight are there. In "QUI=", Q and U
    // make 1044 in 12 bits, so 1044 >> 4 = 65, 'A', is written and 4 bits wait.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// darts-clone unit fields.
inline bool has_leaf(uint32_t u) { return ((u >> 8) & 1) == 1; }
inline uint32_t value(uint32_t u) { return u & ((1u << 31) - 1); }
// Bit 31 is kept, so a unit that has it set cannot equal a plain byte in transform.
inline uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFF); }
// Bit 9 scales the offset by 256: 0xC00 gives 3, 0xE00 gives 3 << 8 = 768.
inline uint32_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

Result<CharsMap> CharsMap::from_base64(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return std::unexpected(bytes.error());
  return from_bytes(*bytes);
}

Result<CharsMap> CharsMap::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return std::unexpected(err::precompiled("too short"));
  uint32_t trie_size = 0;
  std::memcpy(&trie_size, bytes.data(), 4);  // little-endian, as this machine
  // The length check above keeps this subtraction from wrapping.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4) return std::unexpected(err::precompiled("bad trie size"));
  CharsMap m;
  m.trie_.resize(trie_size / 4);
  std::memcpy(m.trie_.data(), bytes.data() + 4, trie_size);
  m.normalized_ = std::string(bytes.substr(4 + trie_size));
  // transform reads trie_[0] unchecked and relies on this.
  if (m.trie_.empty()) return std::unexpected(err::precompiled("empty trie"));
  return m;
}

// Returns at the first leaf on the path, so the shortest matching key decides. The view points
// into normalized_ and must not outlive the map.
std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  size_t pos = 0;
  uint32_t unit = trie_[0];
  pos ^= offset(unit);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    pos ^= c;
    if (pos >= trie_.size()) return std::nullopt;
    unit = trie_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    if (has_leaf(unit)) {
      if (pos >= trie_.size()) return std::nullopt;
      size_t at = value(trie_[pos]);
      if (at >= normalized_.size()) return std::nullopt;
      size_t end = normalized_.find('\0', at);
      if (end == std::string::npos) end = normalized_.size();
      return std::string_view(normalized_).substr(at, end - at);
    }
  }
  return std::nullopt;
}

std::string CharsMap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  unicode::for_each_grapheme(text, [&](size_t b, size_t e) {
    std::string_view g = text.substr(b, e - b);
    if (g.size() < 6) {
      if (auto n = transform(g)) {
        out.append(*n);
        return;
      }
    }
    size_t i = 0;
    while (i < g.size()) {
      unsigned char lead = static_cast<unsigned char>(g[i]);
      size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      std::string_view ch = g.substr(i, len);
      if (auto n = transform(ch)) {
        out.append(*n);
      } else {
        out.append(ch);
      }
      i += len;
    }
  });
  return out;
}

}  // namespace vek::tokenizer
