// Text analysis: content types, term and keyword sets, stems, related terms, words and paths.
#include "vek-memgine/detail/text.hpp"

#include <gtest/gtest.h>

namespace vek::memgine {
namespace {

// Checks text analysis on literal inputs against exact results, from content types and term sets
// to paths and case mapping. Functions with many cases get a local table walked by a loop, whose
// EXPECT prints the input, so a failing row is named and later rows still run. Tests share no
// state and can run alone.
TEST(ContentTypeDetection, FollowsStructureMarkersAndGenericCode) {
  // The long-key row has 26 letters and 4 digits before " = ", which puts it at position 30. If
  // those two lines counted, all five would be key-value and the text would be structured.
  struct {
    std::string text;
    ContentType expect;
  } cases[] = {
      {"[1, 2, 3]", ContentType::structured_data()},
      {"  {\"a\": 1}\n", ContentType::structured_data()},
      {"---\ntitle: x", ContentType::structured_data()},
      {"a = 1\nb = 2\nc: 3", ContentType::structured_data()},
      // One of two lines is key-value (0.5): not enough.
      {"name = Jo\nfirst name = Jo", ContentType::natural_language()},
      // " = " at position 30 or later counts as nothing, whatever ": " would give.
      {"abcdefghijklmnopqrstuvwxyz0123 = x: y\nk: v\nz: 1\nw: 2\nabcdefghijklmnopqrstuvwxyz0123 = x: y",
       ContentType::natural_language()},
      {"# comment\n// note\nk: v", ContentType::natural_language()},
      {"fn main() { let mut x = 1; }", ContentType::code(CodeLanguage::rust)},
      // Python and JavaScript score 1 each: the later language wins the tie.
      {"def f(): x === y -> z", ContentType::code(CodeLanguage::javascript)},
      {"struct A; enum B;", ContentType::code(CodeLanguage::other)},
      {"SELECT a FROM t JOIN u ON x", ContentType::code(CodeLanguage::sql)},
      {"if true; then\n  echo hi\nfi\n", ContentType::code(CodeLanguage::shell)},
      {"Hello, world.", ContentType::natural_language()},
      {"", ContentType::natural_language()},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_content_type(c.text), c.expect) << c.text;
}

TEST(QueryTerms, SplitAtSeparatorsLowerCasedAndDistinct) {
  EXPECT_EQ(query_terms("Deploy the API-gateway: v2"), (TermSet{"api", "deploy", "gateway", "the", "v2"}));
  // The no-break space separates like a plain one, "a" and "A" fall together, and lower-casing
  // reaches beyond ASCII.
  EXPECT_EQ(query_terms("a/b.c_d,A  \u00A0 \u00C9T\u00C9"), (TermSet{"a", "b", "c", "d", "\u00E9t\u00E9"}));
  EXPECT_TRUE(query_terms(" ,-./:_ ").empty());
}

TEST(KeywordSet, CodeWordsDropStopWordsAndSplitCamelCase) {
  EXPECT_EQ(keyword_set("fn parse_config(path: &str)", ContentType::code(CodeLanguage::rust)),
            (TermSet{"config", "parse", "path", "str"}));
  // A run of capitals ends before the one that starts the next word, hence "http" and "request";
  // the single letter x is dropped, though code_tokens below keeps such letters.
  EXPECT_EQ(keyword_set("parseHTTPRequest(x)", ContentType::code(CodeLanguage::other)),
            (TermSet{"http", "parse", "request"}));
  EXPECT_EQ(keyword_set("def run(self): return None", ContentType::code(CodeLanguage::python)), (TermSet{"run"}));
  // Prose keeps "fn", which the Rust case above drops as a code word.
  EXPECT_EQ(keyword_set("Fn parse-config", ContentType::natural_language()), (TermSet{"config", "fn", "parse"}));
  EXPECT_EQ(code_tokens("a(b, c)->d"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(StemTerm, CutsTheFirstSuffixThatLeavesMoreThanTwoBytes) {
  // One suffix goes at most: "settings" stops at "setting". For "uses", cutting "es" would leave
  // two bytes, so only "s" goes; "going" stays whole for the same reason.
  struct {
    const char* word;
    const char* stem;
  } cases[] = {{"configuration", "configur"}, {"settings", "setting"}, {"class", "class"}, {"uses", "use"},
               {"going", "going"},            {"running", "runn"},     {"ness", "ness"},   {"Errors", "error"},
               {"abc", "abc"},                {"ABCS", "abc"}};
  for (const auto& c : cases) EXPECT_EQ(stem_term(c.word), c.stem) << c.word;
}

TEST(RelatedTerms, WholeGroupsByWordOrStem) {
  // The capital and the plural still find the group, and the result includes "error" itself.
  EXPECT_EQ(related_terms("Errors"), (TermSet{"err", "error", "exception", "fail", "failure", "panic"}));
  EXPECT_TRUE(related_terms("banana").empty());
  TermSet run = related_terms("run");
  EXPECT_TRUE(contains(run, "dispatch") && contains(run, "invoke"));
}

TEST(WordSet, SplitsAtWhiteSpaceAndAsciiPunctuation) {
  // Only ASCII punctuation splits, so the bytes of é stay inside their word.
  EXPECT_EQ(word_set("a_b c-d!e\te\u00E9"), (TermSet{"a", "b", "c", "d", "e", "e\u00E9"}));
  EXPECT_TRUE(word_set("  !!  ").empty());
}

TEST(PathWords, PathLikeWordsAndPatternScores) {
  EXPECT_FALSE(is_path_like("README"));
  EXPECT_FALSE(is_path_like("notes.txt"));
  EXPECT_TRUE(is_path_like("main.py"));
  EXPECT_TRUE(is_path_like("lib/"));
  // The extension is matched with its letter case.
  EXPECT_FALSE(is_path_like("Main.PY"));
  EXPECT_EQ(extract_path_words("edit src/engine.rs and main.py now"), (std::vector<std::string>{"src/engine.rs", "main.py"}));

  std::vector<std::string> q{"src/engine.rs"};
  struct {
    const char* pattern;
    float score;
  } cases[] = {{"src/**", 1.0f}, {"*.rs", 0.8f}, {"engine.rs", 0.6f}, {"**/*.rs", 0.0f},
               {"**", 1.0f},     {"src/engine.rs", 1.0f}, {"", 0.6f}, {"docs/x", 0.0f}};
  // Exact float comparison works only while the scores are these very constants, not rounded sums.
  for (const auto& c : cases) EXPECT_EQ(path_pattern_score(q, {c.pattern}), c.score) << c.pattern;
  EXPECT_EQ(path_pattern_score({}, {"src/**"}), 0.0f);
  // The best pattern counts, not the first (0.8) or the sum (1.8).
  EXPECT_EQ(path_pattern_score(q, {"*.rs", "src/**"}), 1.0f);
}

TEST(CaseMapping, FullMappingOfTheWholeText) {
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΑΒ"), "οδος αβ");  // a final sigma stays final
  // One character becomes two here, so the result can be longer than the input.
  EXPECT_EQ(unicode_lower("\u0130X"), "i\u0307x");
  EXPECT_EQ(unicode_upper("stra\u00DFe [\u017Fcope:"), "STRASSE [SCOPE:");
  EXPECT_EQ(trim_white_space("\u00A0 x y\t\u2003"), "x y");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace vek::memgine
