// parse_source in each of the 24 languages: the first byte picks the language, the rest is the
// source. Every symbol, member and import it reports lies inside the source, and each of their
// texts is valid UTF-8 (a node whose bytes are not reads as empty), since they become Python
// strings.
#include <algorithm>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-ast/ast.hpp"
#include "vek-base/utf8.hpp"

using namespace vek;

namespace {

struct Extent {
  uint64_t bytes;
  uint64_t rows;
};

void check_span(const ast::Span& s, const Extent& e) {
  fuzz::check(s.start_byte <= s.end_byte && s.end_byte <= e.bytes, "a span lies inside the source");
  fuzz::check(s.start_row <= s.end_row && s.end_row <= e.rows, "a span's rows lie inside the source");
}

void check_text(std::string_view s) { fuzz::check(utf8::is_valid(s), "a reported text is UTF-8"); }
void check_text(const std::optional<std::string>& s) {
  if (s) check_text(std::string_view(*s));
}

void check_symbols(const std::vector<ast::CodeSymbol>& symbols, const Extent& e, size_t depth) {
  fuzz::check(depth < 1000, "members nest no deeper than the source can");
  for (const auto& s : symbols) {
    check_span(s.span, e);
    check_text(std::string_view(s.name));
    check_text(std::string_view(s.signature));
    check_text(s.doc);
    check_text(s.parent);
    check_symbols(s.children, e, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::AllocationBound bound(size, 256);
  const auto language = static_cast<ast::SourceLanguage>(data[0] % ast::kLanguageCount);
  std::string_view source = fuzz::as_text(data + 1, size - 1);
  auto parsed = ast::parse_source(source, language);
  if (!parsed) return 0;
  fuzz::check(parsed->language == language, "the result names the language asked for");
  const Extent e{source.size(), static_cast<uint64_t>(std::count(source.begin(), source.end(), '\n'))};
  check_symbols(parsed->symbols, e, 0);
  for (const auto& i : parsed->imports) {
    check_span(i.span, e);
    check_text(std::string_view(i.path));
    check_text(i.alias);
  }
  return 0;
}
