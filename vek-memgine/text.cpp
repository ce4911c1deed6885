// Content-type detection, term and keyword sets, stemming, related terms and the path tests.
#include "vek-memgine/detail/text.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <unicode/uchar.h>

#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::memgine {

namespace {

using Words = std::span<const std::string_view>;

// ---- character classes ----

bool is_upper(char32_t c) {
  // ASCII is answered by a range check, and only other characters need the ICU property lookup.
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_ascii_punctuation(char32_t c) {
  // The four ranges are the gaps around the ASCII digits and letters. The underscore is among
  // them, so word_set cuts "foo_bar" into two words.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_term_separator(char32_t c) {
  switch (c) {
    // Brackets and quotes are not separators here, so "f(x)" stays one query term while
    // "src/main.rs" becomes three.
    case ',': case '-': case '.': case '/': case ':': case '_': return true;
    default: return is_white_space(c);
  }
}

bool is_code_separator(char32_t c) {
  switch (c) {
    // Characters missing from this list, such as '$', '@' or '?', stay inside the token;
    // add_code_words cuts there later because they are not alphanumeric.
    case '!': case '"': case '#': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case '/': case ':': case ';': case '<': case '=': case '>': case '[': case ']':
    case '_': case '{': case '|': case '}':
      return true;
    default:
      return is_white_space(c);
  }
}

// Calls `each` with every piece between separators, empty pieces included.
template <class IsSeparator, class Each>
void for_each_piece(std::string_view text, IsSeparator is_separator, Each each) {
  size_t i = 0;
  size_t start = 0;
  while (i < text.size()) {
    // Decoding advances i, so the separator's own position is remembered to keep it out of the
    // piece.
    size_t at = i;
    char32_t c = utf8::decode(text, i);
    if (is_separator(c)) {
      each(text.substr(start, at - start));
      start = i;
    }
  }
  // The rest after the last separator is a piece as well: "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty piece. Callers filter out the empty ones.
  each(text.substr(start));
}

TermSet finish_set(TermSet items) {
  // Sorting makes std::unique remove every duplicate, and contains() relies on the order for its
  // binary search.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool has(Words words, std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); }

size_t count_present(std::string_view text, Words markers) {
  size_t n = 0;
  // Counts how many different markers occur, not how often: a text with ten "::" still scores 1
  // for it. The comparison respects case.
  for (auto m : markers) n += text.find(m) != std::string_view::npos;
  return n;
}

// ---- content-type tables ----

constexpr std::string_view kRustMarkers[] = {"fn ", "pub fn", "impl ", "trait ", "mod ", "#[", "let mut ", "::"};
constexpr std::string_view kPythonMarkers[] = {"def ",     "async def", "elif ", "self.", "import ",
                                               "__init__", "None",      "True",  "False"};
// Markers may count for several languages at once: a text with "let mut " scores for Rust and,
// through "let ", for JavaScript.
constexpr std::string_view kJavaScriptMarkers[] = {"function ", "const ", "let ",     "var ",    "=> ",
                                                   "===",       "!==",    "require(", "console."};
constexpr std::string_view kTypeScriptMarkers[] = {"interface ", ": string", ": number", ": boolean", "readonly ", "as const"};
constexpr std::string_view kGoMarkers[] = {"func ", "package ", "go func", ":= ", "fmt."};
constexpr std::string_view kJavaMarkers[] = {"public class", "private ", "protected ", "System.out", "@Override"};
// Any "std::" also contains Rust's "::", so such a text scores one for each; the tie goes to C++,
// which stands later in kLanguages.
constexpr std::string_view kCppMarkers[] = {"#include", "std::", "cout", "nullptr", "template<"};
// "fi\n" and "done\n" need the line feed, so a closing word at the very end of the text does not
// count.
constexpr std::string_view kShellMarkers[] = {"#!/bin", "echo ", "fi\n", "done\n", "esac", "$(", "export "};
// Only upper-case keywords match, which keeps ordinary prose with "select" or "update" from
// scoring.
constexpr std::string_view kSqlMarkers[] = {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE TABLE", "ALTER TABLE", "JOIN "};

// The markers are a view, so the arrays it points to must outlive the table; they are constants of
// this file.
struct LanguageMarkers {
  CodeLanguage language;
  Words markers;
};
// In table order: on a tie the later language wins.
const LanguageMarkers kLanguages[] = {
    {CodeLanguage::rust, kRustMarkers},   {CodeLanguage::python, kPythonMarkers},
    {CodeLanguage::javascript, kJavaScriptMarkers}, {CodeLanguage::typescript, kTypeScriptMarkers},
    {CodeLanguage::go, kGoMarkers},       {CodeLanguage::java, kJavaMarkers},
    {CodeLanguage::cpp, kCppMarkers},     {CodeLanguage::shell, kShellMarkers},
    {CodeLanguage::sql, kSqlMarkers},
};

// looks_like_code gives these more weight than the second list: two of them are enough without any
// brackets.
constexpr std::string_view kGenericFirst[] = {"fn ", "def ", "impl ", "struct ", "enum ", "=>", "->"};
constexpr std::string_view kGenericSecond[] = {"function ", "class ", "import ", "from ", "const ",
                                               "let ",      "var ",   "export ", "pub ",  "use "};

// Removed for every language, in addition to its own list. Words are lower-cased before the
// lookup, so an entry with a capital letter in any stop list would never match.
constexpr std::string_view kCommonStopWords[] = {"return", "if",   "else", "for",    "while",    "true",
                                                 "false",  "new",  "this", "static", "void",     "null",
                                                 "break",  "continue", "try", "catch", "throw"};
constexpr std::string_view kRustStopWords[] = {"fn",    "let",   "const", "pub",   "mut",  "use",   "mod",   "crate",
                                               "super", "struct", "enum", "impl",  "trait", "async", "await", "where",
                                               "type",  "match", "ref",   "move",  "dyn",  "unsafe"};
constexpr std::string_view kPythonStopWords[] = {"def",     "class",  "import", "from",     "pass",   "none",
                                                 "self",    "elif",   "except", "finally",  "yield",  "lambda",
                                                 "nonlocal", "global", "assert", "with",    "as",     "in",
                                                 "is",      "not",    "and",    "or"};
constexpr std::string_view kScriptStopWords[] = {"function", "const", "let",    "var",        "export",    "default",
                                                 "async",    "await", "typeof", "instanceof", "undefined", "require"};
constexpr std::string_view kGoStopWords[] = {"func",   "package", "import", "defer", "go",         "chan",
                                             "select", "range",   "switch", "case",  "fallthrough"};
constexpr std::string_view kJavaStopWords[] = {"public",     "private", "protected", "class",        "interface",
                                               "extends",    "implements", "final",  "abstract",     "synchronized",
                                               "volatile",   "import",  "package",   "throws"};
constexpr std::string_view kCppStopWords[] = {"include", "namespace", "using",  "template", "typename",
                                              "virtual", "override",  "const",  "auto",     "inline",
                                              "extern",  "typedef",   "class",  "struct",   "enum"};
constexpr std::string_view kShellStopWords[] = {"echo", "fi",    "do",     "done",     "then", "esac",
                                                "elif", "local", "export", "readonly", "set"};
constexpr std::string_view kSqlStopWords[] = {"select", "from",  "where",  "and",   "or",    "not",   "insert", "into",
                                              "update", "set",   "delete", "create", "alter", "drop", "table",  "join",
                                              "on",     "as",    "order",  "by",    "group", "having", "limit"};
// Used when the text looks like code but no language marker was found.
constexpr std::string_view kOtherStopWords[] = {"fn",  "let",   "const",  "var",      "pub",    "mut",    "return",
                                                "def", "class", "import", "from",     "function", "export", "default"};

Words stop_words_of(CodeLanguage l) {
  switch (l) {
    case CodeLanguage::rust: return kRustStopWords;
    case CodeLanguage::python: return kPythonStopWords;
    case CodeLanguage::javascript:
    case CodeLanguage::typescript: return kScriptStopWords;
    case CodeLanguage::go: return kGoStopWords;
    case CodeLanguage::java: return kJavaStopWords;
    case CodeLanguage::cpp: return kCppStopWords;
    case CodeLanguage::shell: return kShellStopWords;
    case CodeLanguage::sql: return kSqlStopWords;
    case CodeLanguage::other: return kOtherStopWords;
  }
  // Reached only by a value outside the enumerators.
  return kOtherStopWords;
}

// The order matters, because stem_term cuts the first suffix that fits: "ation" must stand before
// "tion", or "authorization" would become "authoriza" instead of "authoriz".
constexpr std::string_view kStemSuffixes[] = {"ation", "tion", "ment", "ness", "able", "ible", "ence",
                                              "ance",  "ing",  "ful",  "ous",  "ive",  "ize",  "ise",
                                              "ify",   "ate",  "ed",   "er",   "ly",   "al",   "es"};

// A term that hits one word of a group is widened to the whole group by related_terms. Entries
// must be lower case, as the term is lower-cased before the comparison.
constexpr std::string_view kGroup1[] = {"auth", "authenticate", "authorization", "credential", "login", "jwt", "token", "verify"};
constexpr std::string_view kGroup2[] = {"db", "database", "sql", "query", "postgres", "sqlite", "mysql"};
constexpr std::string_view kGroup3[] = {"err", "error", "exception", "panic", "fail", "failure"};
constexpr std::string_view kGroup4[] = {"config", "configuration", "setting", "preference", "option"};
constexpr std::string_view kGroup5[] = {"msg", "message", "notification", "alert", "event"};
constexpr std::string_view kGroup6[] = {"req", "request", "http", "api", "endpoint", "route"};
constexpr std::string_view kGroup7[] = {"resp", "response", "reply", "result", "output"};
constexpr std::string_view kGroup8[] = {"mem", "memory", "cache", "buffer", "storage"};
constexpr std::string_view kGroup9[] = {"exec", "execute", "run", "invoke", "call", "dispatch"};
constexpr std::string_view kGroup10[] = {"parse", "deserialize", "decode", "unmarshal", "extract"};
constexpr std::string_view kGroup11[] = {"serial", "serialize", "encode", "marshal", "format"};
constexpr std::string_view kGroup12[] = {"nav", "navigate", "redirect", "goto"};
// A new group must be added here to take effect; its position also links it to its entry in
// related_group_stems.
const Words kRelatedGroups[] = {kGroup1, kGroup2, kGroup3, kGroup4,  kGroup5,  kGroup6,
                                kGroup7, kGroup8, kGroup9, kGroup10, kGroup11, kGroup12};

// The stems of every group word, in group order.
const std::vector<std::vector<std::string>>& related_group_stems() {
  // Built once, on the first call, and then shared; the initialisation of a local static is
  // thread-safe.
  static const std::vector<std::vector<std::string>> stems = [] {
    std::vector<std::vector<std::string>> out;
    for (Words group : kRelatedGroups) {
      auto& g = out.emplace_back();
      for (auto w : group) g.push_back(stem_term(w));
    }
    return out;
  }();
  return stems;
}

// ---- detection steps ----

bool looks_structured(std::string_view trimmed) {
  // Only the first and last characters are looked at and nothing is parsed, so "[see below]"
  // counts as structured too. The check for empty text must come first, since front() and back()
  // need a character.
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[') &&
      (trimmed.back() == '}' || trimmed.back() == ']'))
    return true;
  return trimmed.size() >= 3 && trimmed.starts_with("---");
}

// A "key = value" or "key: value" line with a short key free of spaces.
bool is_key_value_line(std::string_view raw) {
  std::string_view line = trim_white_space(raw);
  // Blank lines and comments are no key-value lines, yet mostly_key_value still counts them in the
  // total and they lower the share.
  if (line.empty() || line.starts_with("#") || line.starts_with("//")) return false;
  // " = " is tried first, so in "url = a: b" the key ends at the equals sign.
  size_t p = line.find(" = ");
  if (p == std::string_view::npos) p = line.find(": ");
  if (p == std::string_view::npos) return false;
  // The key may have at most 29 bytes and no space, which keeps sentences out: "name: x" passes,
  // "please note: x" does not.
  return p < 30 && line.substr(0, p).find(' ') == std::string_view::npos;
}

bool mostly_key_value(std::string_view trimmed) {
  size_t lines = 0;
  size_t key_value = 0;
  size_t start = 0;
  while (true) {
    size_t end = trimmed.find('\n', start);
    std::string_view line = trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++lines;
    key_value += is_key_value_line(line);
    // The last line has no line feed after it, so it is counted before the loop ends.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // At least two lines are needed, so a single "note: x" is not data. Two matching lines of three
  // (0.67) pass, one of two (0.5) does not.
  return lines >= 2 && static_cast<float>(key_value) / static_cast<float>(lines) > 0.6f;
}

bool looks_like_code(std::string_view text) {
  bool braces = text.find('{') != std::string_view::npos && text.find('}') != std::string_view::npos;
  bool parens = text.find('(') != std::string_view::npos && text.find(';') != std::string_view::npos;
  size_t a = count_present(text, kGenericFirst);
  size_t b = count_present(text, kGenericSecond);
  bool bracketed = braces || parens;
  // One marker of the first list needs support: "a -> b" alone is not code, but with a pair of
  // braces or a word like "import " it is. Markers of the second list, being common in prose,
  // count only together with brackets, and then two are needed.
  return a >= 2 || (a == 1 && (b >= 1 || bracketed)) || (bracketed && (b >= 2 || a + b >= 3));
}

// ---- code words ----

void add_code_word(std::string& word, Words stops, TermSet& out) {
  if (word.empty()) return;
  std::string w = unicode_lower(word);
  // Cleared even when the word is then dropped, because the caller goes on filling the same buffer
  // with the next word.
  word.clear();
  // The length is in bytes: a single ASCII letter is dropped, while a single letter outside ASCII
  // takes at least two bytes and is kept.
  if (w.size() > 1 && !has(kCommonStopWords, w) && !has(stops, w)) out.push_back(std::move(w));
}

// Cuts one code token into words at non-alphanumerics and camel-case boundaries.
void add_code_words(std::string_view piece, Words stops, TermSet& out) {
  std::vector<char32_t> chars;
  // Decoded up front because the boundary test looks at the characters before and after the
  // current one.
  for (size_t i = 0; i < piece.size();) chars.push_back(utf8::decode(piece, i));
  std::string word;
  for (size_t k = 0; k < chars.size(); ++k) {
    char32_t c = chars[k];
    if (!tokenizer::unicode::is_alphanumeric(c)) {
      add_code_word(word, stops, out);
      continue;
    }
    if (k > 0 && is_upper(c)) {
      char32_t before = chars[k - 1];
      bool next_lower = k + 1 < chars.size() && is_lower(chars[k + 1]);
      // Cuts before a capital that follows a small letter, and before the last capital of a row
      // when a small letter comes next: "parseHTTPRequest" gives "parse", "http" and "request". A
      // digit in front makes no cut, so "utf8String" stays one word.
      if (is_lower(before) || (is_upper(before) && next_lower)) add_code_word(word, stops, out);
    }
    utf8::append(word, c);
  }
  // The last word has no boundary behind it and is closed here.
  add_code_word(word, stops, out);
}

// ---- path patterns ----

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the searched text is not
    // replaced again. The searched text must not be empty.
    at += to.size();
  }
  return s;
}

float pair_score(std::string_view q, std::string_view p) {
  if (p.find("**") != std::string_view::npos) {
    std::string prefix = replace_all(replace_all(std::string(p), "/**", "/"), "**", "");
    return q.starts_with(prefix) ? 1.0f : 0.0f;
  }
  if (p.find('*') != std::string_view::npos) {
    // "*.rs" leaves the suffix ".rs". For a pattern of stars alone nothing is found, and the
    // minimum keeps substr within range; the empty suffix then matches any word with 0.8.
    std::string_view suffix = p.substr(std::min(p.find_first_not_of('*'), p.size()));
    return q.ends_with(suffix) ? 0.8f : 0.0f;
  }
  if (p == q) return 1.0f;
  // Containment counts in both directions: "main.rs" and "src/main.rs" score 0.6 whichever of them
  // is the pattern.
  if (q.find(p) != std::string_view::npos || p.find(q) != std::string_view::npos) return 0.6f;
  return 0.0f;
}

}  // namespace

std::string_view ContentType::form_name() const {
  switch (form) {
    case ContentForm::natural_language: return "natural_language";
    case ContentForm::code: return "code";
    case ContentForm::structured_data: return "structured_data";
  }
  return "natural_language";
}

bool contains(const TermSet& set, std::string_view item) {
  // The set must be sorted in ascending order, as finish_set leaves it; on an unsorted one the
  // search can miss items.
  auto it = std::lower_bound(set.begin(), set.end(), item);
  return it != set.end() && *it == item;
}

ContentType detect_content_type(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // Comes before the language scores, so JSON whose strings hold source code stays structured
  // data.
  if (looks_structured(trimmed) || mostly_key_value(trimmed)) return ContentType::structured_data();
  CodeLanguage best = CodeLanguage::other;
  size_t best_score = 0;
  for (const auto& l : kLanguages) {
    // Scores the untrimmed text, since markers such as "fi\n" may need its final line feed.
    size_t score = count_present(text, l.markers);
    // The comparison also accepts 0, so without any marker the last table entry ends up in `best`;
    // its value means something only when best_score is above 0.
    if (score >= best_score) {
      best_score = score;
      best = l.language;
    }
  }
  // Two markers settle the language. A single one is weak evidence and names the language only if
  // the text also looks like code in general.
  if (best_score >= 2) return ContentType::code(best);
  if (!looks_like_code(text)) return ContentType::natural_language();
  return ContentType::code(best_score == 1 ? best : CodeLanguage::other);
}

TermSet query_terms(std::string_view text) {
  TermSet out;
  for_each_piece(text, is_term_separator, [&](std::string_view piece) {
    piece = trim_white_space(piece);
    // Lower-casing comes before finish_set, so "Foo.foo" yields the single term "foo".
    if (!piece.empty()) out.push_back(unicode_lower(piece));
  });
  return finish_set(std::move(out));
}

std::vector<std::string> code_tokens(std::string_view text) {
  // Order, duplicates and letter case are kept: add_code_words needs the capitals to find
  // camel-case boundaries.
  std::vector<std::string> out;
  for_each_piece(text, is_code_separator, [&](std::string_view piece) {
    piece = trim_white_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
  });
  return out;
}

TermSet keyword_set(std::string_view text, ContentType type) {
  // For text that is not code the language plays no part, and no stop words are removed.
  if (type.form != ContentForm::code) return query_terms(text);
  Words stops = stop_words_of(type.language);
  TermSet out;
  for (const auto& piece : code_tokens(text)) add_code_words(piece, stops, out);
  return finish_set(std::move(out));
}

std::string stem_term(std::string_view word) {
  std::string w = unicode_lower(word);
  // Words of up to three bytes are returned in lower case but otherwise whole.
  if (w.size() <= 3) return w;
  for (auto suffix : kStemSuffixes) {
    // At least three bytes must remain: "nation" would keep one byte without "ation" and two
    // without "tion", so it stays whole. At most one suffix is cut per word.
    if (w.ends_with(suffix) && w.size() - suffix.size() > 2) return w.substr(0, w.size() - suffix.size());
  }
  // Reached only when no suffix was cut: "tokens" becomes "token", while "class" keeps its double
  // s.
  if (w.ends_with('s') && !w.ends_with("ss")) w.pop_back();
  return w;
}

TermSet related_terms(std::string_view term) {
  std::string t = unicode_lower(term);
  std::string s = stem_term(t);
  const auto& stems = related_group_stems();
  TermSet out;
  for (size_t g = 0; g < std::size(kRelatedGroups); ++g) {
    Words group = kRelatedGroups[g];
    // The stem comparison catches inflected forms that are not listed: "errors" has the stem
    // "error" and so finds the group of "err".
    bool hit = has(group, t) || std::find(stems[g].begin(), stems[g].end(), s) != stems[g].end();
    // The whole group is added, including the term itself if listed. Several hits are merged, and
    // a term without a group gives an empty set.
    if (hit) out.insert(out.end(), group.begin(), group.end());
  }
  return finish_set(std::move(out));
}

TermSet word_set(std::string_view text) {
  TermSet out;
  for_each_piece(
      text, [](char32_t c) { return is_white_space(c) || is_ascii_punctuation(c); },
      [&](std::string_view piece) {
        if (!piece.empty()) out.emplace_back(piece);
      });
  return finish_set(std::move(out));
}

bool is_path_like(std::string_view word) {
  // A quick way out: every ending below holds a dot and every folder a slash, so a word with
  // neither could not match.
  if (word.find('/') == std::string_view::npos && word.find('.') == std::string_view::npos) return false;
  constexpr std::string_view endings[] = {".rs", ".ts", ".js", ".py", ".go", ".toml", ".json", ".yaml", ".yml"};
  for (auto e : endings)
    if (word.ends_with(e)) return true;
  constexpr std::string_view folders[] = {"src/", "lib/", "crates/"};
  // The folder may stand anywhere in the word, which accepts files with other endings: "src/a.cpp"
  // is path-like, "a.cpp" is not.
  for (auto f : folders)
    if (word.find(f) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> extract_path_words(std::string_view query) {
  std::vector<std::string> out;
  // Cuts at white space only, because the other separators are part of a path.
  for_each_piece(query, is_white_space, [&](std::string_view piece) {
    if (!piece.empty() && is_path_like(piece)) out.emplace_back(piece);
  });
  return out;
}

float path_pattern_score(const std::vector<std::string>& query_words, const std::vector<std::string>& patterns) {
  // The best single pair decides and scores do not add up; if either list is empty the result is
  // 0.
  float best = 0.0f;
  for (const auto& q : query_words)
    for (const auto& p : patterns) best = std::max(best, pair_score(q, p));
  return best;
}

}  // namespace vek::memgine
