// Loading tokenizer.json documents: whatever loads encodes a few texts (and the document
// itself) into ids that decode again, below its vocabulary size unless the post-processor adds
// them; no table is sized by a number the document merely states.
#include <array>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/tokenizer.hpp"

using namespace vek;

namespace {

void encode_and_decode(const tokenizer::Tokenizer& t, std::string_view text) {
  for (bool special : {false, true}) {
    auto ids = t.encode(text, special);
    if (!ids) continue;
    // The post-processor's ids are whatever the file names, as in the reference library.
    if (!special)
      for (uint32_t id : *ids) fuzz::check(id < t.vocab_size(), "an encoded id lies below the vocabulary size");
    auto back = t.decode(*ids, special);
    fuzz::check(back.has_value(), "encoded ids decode", back ? "" : back.error().message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  std::string_view text = fuzz::as_text(data, size);
  auto t = tokenizer::Tokenizer::from_json(text);
  if (!t) {
    fuzz::check(!t.error().message.empty(), "a refused tokenizer says why");
    return 0;
  }
  static constexpr std::array<std::string_view, 4> kTexts{"", "Hello, world! 123  tabs\tand\nlines",
                                                         "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
                                                         "<s> </s> <unk> <|endoftext|>"};
  for (std::string_view s : kTexts) encode_and_decode(*t, s);
  if (utf8::is_valid(text) && size < 4096) encode_and_decode(*t, text);
  return 0;
}
