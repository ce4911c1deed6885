// Encoding any text with real tokenizer.json files (a byte-level BPE and a SentencePiece-style
// one): the first byte picks the file and whether special tokens are added. Ids lie below the
// vocabulary size and decode again; text that is not UTF-8 is refused, never encoded.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/tokenizer.hpp"

using namespace vek;

namespace {

std::vector<tokenizer::Tokenizer>& tokenizers() {
  static std::vector<tokenizer::Tokenizer> all = [] {
    std::vector<tokenizer::Tokenizer> out;
    std::string_view paths = VEK_TOKENIZER_FILES;
    while (!paths.empty()) {
      size_t colon = paths.find(':');
      std::string path(paths.substr(0, colon));
      paths = colon == std::string_view::npos ? std::string_view() : paths.substr(colon + 1);
      auto t = tokenizer::Tokenizer::from_file(path);
      fuzz::check(t.has_value(), "a reference tokenizer loads", t ? path : t.error().message);
      out.push_back(std::move(*t));
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tokenizers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::AllocationBound bound(size, 256);
  const auto& t = tokenizers()[data[0] % tokenizers().size()];
  const bool special = data[0] & 0x80;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  auto ids = t.encode(text, special);
  if (!utf8::is_valid(text)) {
    fuzz::check(!ids.has_value(), "text that is not UTF-8 is refused");
    return 0;
  }
  fuzz::check(ids.has_value(), "UTF-8 text encodes", ids ? "" : ids.error().message);
  for (uint32_t id : *ids) fuzz::check(id < t.vocab_size(), "an encoded id lies below the vocabulary size");
  for (bool skip : {false, true}) {
    auto back = t.decode(*ids, skip);
    fuzz::check(back.has_value(), "encoded ids decode", back ? "" : back.error().message);
  }
  return 0;
}
