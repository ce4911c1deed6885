// Pre-tokenizers of tokenizer.json: they cut normalized text into the words the model encodes
// one by one, and may rewrite them (byte-level mapping, metaspace). Read-only once built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

struct Piece {
  std::string text;
  // The piece begins where the whole input began (what a "first" prepend scheme looks at).
  bool at_origin = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces each piece by its parts, in order; empty parts are dropped.
  virtual Result<void> pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// One pre-tokenizer from its JSON object; null gives a null pointer (the text is one word).
Result<std::shared_ptr<const PreTokenizer>> make_pre_tokenizer(const json::Value& v);

// The GPT-2 byte-to-character table: the UTF-8 text standing for each byte.
const std::string& byte_char(unsigned char b);
// The byte a byte-level character stands for, or -1.
int char_byte(char32_t c);

}  // namespace vek::tokenizer
