// Oniguruma behind the tokenizer's patterns.
#include "vek-tokenizer/detail/regex.hpp"

#include <mutex>

#include <oniguruma.h>

#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/errors.hpp"

namespace vek::tokenizer {

namespace {

// Compiles and searches Oniguruma expressions, and offers a pattern that is either a plain string
// or such an expression. Regex::compile runs the library's setup once per process before it builds
// anything, and keeps the compiled expression in a shared_ptr that frees it with its last owner.
// Matches come out as byte spans in text order. replace_all and match_parts walk such a list with
// a running prev, so they need it ascending and without overlaps.
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

struct RegionDeleter {
  // The 1 frees the region struct itself as well as its arrays.
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct Regex::Compiled {
  regex_t* re = nullptr;
  ~Compiled() {
    if (re) onig_free(re);
  }
};

Result<Regex> Regex::compile(std::string_view pattern) {
  init_onig();
  if (!utf8::is_valid(pattern)) return std::unexpected(err::regex(pattern, "not valid UTF-8"));
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info;
  auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    // Cleared so that ~Compiled does not free an expression that was not built.
    c->re = nullptr;
    return std::unexpected(err::regex(pattern, onig_message(r, &info)));
  }
  Regex out;
  out.re_ = std::move(c);
  return out;
}

// Appends to out without clearing it; after a search error the spans found so far stay there. With
// a* on "baac" the result is (0,0), (1,3), (4,4): the empty match at 3 is dropped because (1,3)
// ended there.
Result<void> Regex::find_all(std::string_view text, std::vector<Span>& out) const {
  // One region per thread: searches of one pattern may run concurrently.
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = begin + text.size();
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  while (pos <= text.size()) {
    onig_region_clear(region.get());
    // The whole text is passed with a later start, not a substring, so look-behind still sees what
    // precedes pos.
    int r = onig_search(re_->re, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) return std::unexpected(err::regex_search(onig_message(r, nullptr)));
    size_t s = static_cast<size_t>(region->beg[0]);
    size_t e = static_cast<size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      // No second empty match where the last one ended: step over one character.
      if (pos >= text.size()) break;
      size_t i = pos;
      utf8::decode(text, i);
      pos = i;
      continue;
    }
    pos = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
  return {};
}

Pattern Pattern::literal(std::string s) {
  Pattern p;
  p.literal_ = std::move(s);
  return p;
}

Result<Pattern> Pattern::regex(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) return std::unexpected(re.error());
  Pattern p;
  p.regex_ = std::move(*re);
  return p;
}

Result<Pattern> Pattern::from_json(const json::Value& v) {
  if (const auto* s = v.find("String"); s && s->is_string()) return literal(s->as_string());
  if (const auto* r = v.find("Regex"); r && r->is_string()) return regex(r->as_string());
  return std::unexpected(err::make("pattern must be {\"String\": ...} or {\"Regex\": ...}"));
}

// text is assigned last, so it is untouched when the search fails or finds nothing. content goes
// in as it is, with no group references expanded.
Result<void> Pattern::replace_all(std::string& text, std::string_view content, std::vector<Span>& scratch) const {
  scratch.clear();
  if (auto r = find_all(text, scratch); !r) return r;
  if (scratch.empty()) return {};
  std::string out;
  out.reserve(text.size());
  size_t prev = 0;
  for (auto [s, e] : scratch) {
    out.append(text, prev, s - prev);
    out += content;
    prev = e;
  }
  out.append(text, prev, std::string::npos);
  text = std::move(out);
  return {};
}

Result<void> Pattern::find_all(std::string_view text, std::vector<Span>& out) const {
  if (regex_) return regex_->find_all(text, out);
  if (literal_.empty()) {
    // An empty literal matches nothing useful; the whole text stays one unmatched part.
    return {};
  }
  size_t pos = 0;
  while (true) {
    size_t at = text.find(literal_, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(at, at + literal_.size());
    // Resuming after the match keeps spans apart: "aa" in "aaaaa" gives (0,2) and (2,4).
    pos = at + literal_.size();
  }
  return {};
}

// Covers the text with matched and unmatched parts and leaves out empty gaps: "a-b" with match
// (1,2) gives (0,1) unmatched, (1,2) matched, (2,3) unmatched. Empty text gives one unmatched
// part, whatever the matches.
std::vector<Part> match_parts(std::string_view text, const std::vector<Span>& matches) {
  std::vector<Part> parts;
  if (text.empty()) {
    parts.push_back({{0, 0}, false});
    return parts;
  }
  parts.reserve(matches.size() * 2 + 1);
  size_t prev = 0;
  for (auto [s, e] : matches) {
    if (prev != s) parts.push_back({{prev, s}, false});
    parts.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) parts.push_back({{prev, text.size()}, false});
  return parts;
}

}  // namespace vek::tokenizer
