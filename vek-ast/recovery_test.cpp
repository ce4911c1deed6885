// Error recovery: a broken text parses to exactly the tree of the upstream runtime, which
// scans every token afresh at each recovery (each hash was taken with it), whether the
// parser's per-state scans are cold, warm from the same text, or were dropped with a language.
#include <tree_sitter/api.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vek-ast/ast.hpp"
#include "vek-base/hash.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
}

namespace vek::ast {
namespace {

struct RecoveryCase {
  SourceLanguage language;
  // Repeated to build the parsed text, and printed when an expectation fails to tell which case it
  // was.
  std::string_view unit;
  int repeats;
  uint64_t tree_hash;  // SipHash-1-3 under the zero key of the root's S-expression
};

// Broken texts that make every grammar recover often, and revisit its recovery states.
const RecoveryCase kRecoveryCases[] = {
    {SourceLanguage::Rust, "fn main( { let x = ; }\nstruct {\nimpl for X {}\n2024-05-01 of type batch, class 2\n", 40,
     0x2adb969a61b1e077ULL},
    {SourceLanguage::Python, "def f(:\n    return )\nclass 2, x:\n  @\nX = = 1\n2024-05-01 12:00 of type batch\n", 40,
     0xa10b807e3ee33e12ULL},
    {SourceLanguage::TypeScript,
     "export function (a, { return <div>; }\ninterface { x: }\ntype = ;\nclass 2, in 21 ms\n", 40,
     0x223dec64d211046dULL},
    {SourceLanguage::JavaScript, "class { constructor( } function f( { const = 1;\nlet `a${ } 2024-05-01 12:00\n", 40,
     0x2833b8ab7ebbe564ULL},
    {SourceLanguage::Go, "func ( { type batch, class 2\nvar = ]\npackage 12:00:01 }\n", 40,
     0x6bca92d127804432ULL},
    {SourceLanguage::Python, "2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 60,
     0xa5cdc751f08e45e9ULL},
    {SourceLanguage::Rust, "2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 60,
     0x525ede894a0a1d9eULL},
    {SourceLanguage::TypeScript, "2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 60,
     0x236075ca7217c5ceULL},
    {SourceLanguage::JavaScript, "2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 60,
     0x7eb809265ad1e064ULL},
    {SourceLanguage::Go, "2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 60,
     0x996ddf391c4415a9ULL},
};

// The grammar for a case. TypeScript maps to the TSX grammar, as in the table of parse.cpp, and
// its hashes depend on that choice. A case in a language not listed here needs its own entry
// first.
const TSLanguage* grammar(SourceLanguage language) {
  switch (language) {
    case SourceLanguage::Rust: return tree_sitter_rust();
    case SourceLanguage::Python: return tree_sitter_python();
    case SourceLanguage::TypeScript: return tree_sitter_tsx();
    case SourceLanguage::JavaScript: return tree_sitter_javascript();
    case SourceLanguage::Go: return tree_sitter_go();
    default: return nullptr;
  }
}

// Lets a unique_ptr own the parser, so it is freed even when a failed ASSERT leaves the test
// early.
struct ParserFree {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using Parser = std::unique_ptr<TSParser, ParserFree>;

// Parses `text` and returns the root's S-expression. The null old tree makes this a full parse,
// not an incremental one, so a second call with the same parser can profit only from what the
// parser itself keeps.
std::string s_expression(TSParser* parser, const std::string& text) {
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  // ts_node_string allocates with malloc and leaves the buffer to the caller, hence the copy into
  // `out` and the free before returning.
  char* s = ts_node_string(ts_tree_root_node(tree));
  std::string out(s);
  std::free(s);
  ts_tree_delete(tree);
  return out;
}

std::string text_of(const RecoveryCase& c) {
  std::string text;
  for (int i = 0; i < c.repeats; ++i) text += c.unit;
  return text;
}

TEST(ErrorRecovery, TreesOfBrokenTextsAreTheUpstreamRuntimes) {
  for (const auto& c : kRecoveryCases) {
    const std::string text = text_of(c);
    // A new parser for each case makes the first parse a cold one; moving it out of the loop would
    // lose that.
    Parser parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar(c.language)));
    const std::string cold = s_expression(parser.get(), text);
    EXPECT_EQ(siphash13(cold), c.tree_hash) << c.unit;
    // Compares whole trees instead of hashes, so a failure shows where the warm parse differs from
    // the cold one.
    EXPECT_EQ(s_expression(parser.get(), text), cold) << c.unit;  // warm
  }
}

// One parser goes through all cases. Neighbouring cases differ in language, so each step switches
// grammar, and each language returns later: Rust is at index 0 and again at 6. Scans surviving a
// switch could then change a tree. Keep neighbours different when adding cases.
TEST(ErrorRecovery, ScansAreDroppedWithTheLanguage) {
  Parser parser(ts_parser_new());
  for (const auto& c : kRecoveryCases) {
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar(c.language)));
    EXPECT_EQ(siphash13(s_expression(parser.get(), text_of(c))), c.tree_hash) << c.unit;
  }
}

// parse_source keeps one parser per thread and language, so the calls here share the Python
// parser. The loop uses it twice more, for the cases at index 1 and 5, between the two parses that
// are compared.
TEST(ErrorRecovery, ThreadParsersGiveTheSameSymbolsEveryTime) {
  // Interleaved languages and texts: each call sees only its own text.
  const std::string broken = text_of(kRecoveryCases[1]) + "def kept(a):\n    return a\n";
  auto first = parse_source(broken, SourceLanguage::Python);
  ASSERT_TRUE(first);
  // Without this, two empty results would compare equal and the test would prove nothing.
  ASSERT_FALSE(first->symbols.empty());
  for (const auto& c : kRecoveryCases) ASSERT_TRUE(parse_source(text_of(c), c.language));
  auto again = parse_source(broken, SourceLanguage::Python);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->symbols, first->symbols);
  EXPECT_EQ(again->imports, first->imports);
}

}  // namespace
}  // namespace vek::ast
