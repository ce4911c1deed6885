// The SentencePiece character map carried as "precompiled_charsmap" (base64): a double-array
// trie of source strings and the blob of their replacements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"

namespace vek::tokenizer {

class CharsMap {
 public:
  static Result<CharsMap> from_base64(std::string_view b64);
  static Result<CharsMap> from_bytes(std::string_view bytes);
  // Replaces each grapheme (shorter than 6 bytes) that the map holds, else each character
  // that it holds; everything else is kept.
  std::string normalize(std::string_view text) const;

 private:
  // The replacement of the shortest mapped prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  std::vector<uint32_t> trie_;
  std::string normalized_;
};

}  // namespace vek::tokenizer
