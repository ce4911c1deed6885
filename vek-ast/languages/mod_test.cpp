/*
 * Checks the shared helpers at two levels. Some tests parse a short Python or Rust text with the
 * Tree fixture and hand its nodes straight to a helper; others go through extract and compare the
 * dump, which also covers how an extractor uses the helper. The text rules need no tree and are
 * called on plain strings.
 */
#include "vek-ast/languages/detail/mod.hpp"

#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

// The grammars export plain C functions, so the declarations need C linkage for the linker to find
// them.
extern "C" const TSLanguage* tree_sitter_python(void);
extern "C" const TSLanguage* tree_sitter_rust(void);

namespace vek::ast {
namespace {

using testing::extract;

// A parsed text whose tree lives as long as the fixture.
class Tree {
 public:
  // The text is moved into the member before parsing, because the byte offsets in the tree count
  // into exactly the bytes that src() returns.
  Tree(const TSLanguage* lang, std::string text) : text_(std::move(text)) {
    parser_ = ts_parser_new();
    ts_parser_set_language(parser_, lang);
    tree_ = ts_parser_parse_string(parser_, nullptr, text_.data(),
                                   static_cast<uint32_t>(text_.size()));
  }
  // Nodes handed out by child() point into tree_, so they must not be used after the fixture is
  // gone.
  ~Tree() {
    ts_tree_delete(tree_);
    ts_parser_delete(parser_);
  }
  TSNode child(uint32_t i) const { return ts_node_child(ts_tree_root_node(tree_), i); }
  std::string_view src() const { return text_; }

 private:
  std::string text_;
  TSParser* parser_;
  TSTree* tree_;
};

TEST(Helpers, SignatureBeforeField) {
  // The line break inside the parameter list survives, since only the two ends of the signature
  // are trimmed.
  Tree py(tree_sitter_python(), "async def f(a,\n            b) :\n    return a\n");
  TSNode f = py.child(0);
  EXPECT_EQ(signature_before_field(f, "body", py.src()), "async def f(a,\n            b) :");
  // Without the field: the whole text, untrimmed.
  Tree rs(tree_sitter_rust(), "struct Unit;\n");
  EXPECT_EQ(signature_before_field(rs.child(0), "body", rs.src()), "struct Unit;");
}

TEST(Helpers, FunctionSymbolKindFollowsParent) {
  Tree rs(tree_sitter_rust(), "/// d\nfn go() {}\n");
  // Child 0 is the doc comment and child 1 the function; the last check of this test uses child 0
  // as a node without a name.
  TSNode f = rs.child(1);
  auto free_fn = function_symbol(f, rs.src(), std::nullopt);
  ASSERT_TRUE(free_fn);
  EXPECT_EQ(free_fn->kind, SymbolKind::Function);
  EXPECT_FALSE(free_fn->parent);
  auto method = function_symbol(f, rs.src(), "Owner");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->kind, SymbolKind::Method);
  EXPECT_EQ(method->parent, "Owner");
  EXPECT_EQ(method->name, "go");
  EXPECT_TRUE(method->doc);
  EXPECT_FALSE(function_symbol(rs.child(0), rs.src(), std::nullopt));  // a comment has no name
}

TEST(Helpers, DocCommentRuns) {
  struct Case {
    const char* source;
    const char* expected;  // dump of the JavaScript or TypeScript result
  };
  // A plain comment or another statement between the doc and the function cuts the doc off, even
  // though a valid one stands further up. The bare "//" has two bytes, fewer than a marker needs.
  const Case cases[] = {
      {"/** a */\n/** b */\nfunction f() {}\n",
       "Function \"f\" sig=\"function f()\" doc=\"/** a */\\n/** b */\"\n"},
      {"/** a */\n// plain\nfunction f() {}\n", "Function \"f\" sig=\"function f()\"\n"},
      {"/***/\n//// four\nfunction f() {}\n",
       "Function \"f\" sig=\"function f()\" doc=\"/***/\\n//// four\"\n"},
      {"//\nfunction f() {}\n", "Function \"f\" sig=\"function f()\"\n"},
      {"function f() {}\n", "Function \"f\" sig=\"function f()\"\n"},
      {"/** a */\nlet y = 1;\nfunction f() {}\n", "Function \"f\" sig=\"function f()\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract(SourceLanguage::JavaScript, c.source), c.expected) << c.source;
  }
  // Decorators between the comment and the node are stepped over.
  EXPECT_EQ(extract(SourceLanguage::TypeScript, "class K {\n  /** m */\n  @a\n  @b\n  m() {}\n}\n"),
            "Class \"K\" sig=\"class K\"\n  Method \"m\" sig=\"m()\" doc=\"/** m */\" "
            "parent=\"K\"\n");
}

TEST(Helpers, TextRules) {
  EXPECT_EQ(first_line("abc\r\ndef"), "abc");
  EXPECT_EQ(first_line("abc"), "abc");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\nabc"), "");
  EXPECT_EQ(first_line("abc\r"), "abc\r");
  EXPECT_EQ(strip_trailing_semicolons("a;;"), "a");
  EXPECT_EQ(strip_trailing_semicolons("a; "), "a; ");
  // The escapes are multi-byte UTF-8 characters, so this passes only if trim works on whole code
  // points and knows more than ASCII white space.
  EXPECT_EQ(trim("\xC2\xA0\t x y \xE3\x80\x80\xC2\x85"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(strip_leading_repeats("importimport x", "import"), " x");
  EXPECT_EQ(strip_char("\"\"a\"\"", '"'), "a");
  EXPECT_EQ(to_lower("DIV"), "div");
  // An ASCII-only mapping would leave the first letter unchanged.
  EXPECT_EQ(to_lower("\xC3\x84X"), "\xC3\xA4x");
}

TEST(Helpers, ConstantNameTest) {
  struct Case {
    const char* name;
    bool constant;
  };
  // The empty name counts as constant because no character in it fails. "A, B" fails on its comma,
  // which keeps tuple targets out.
  const Case cases[] = {{"MAX_SIZE", true}, {"_", true},        {"__", true},
                        {"", true},         {"\xC3\x84\xC3\x96", true}, {"ABC2", false},
                        {"Max", false},     {"A, B", false},    {"A B", false}};
  for (const auto& c : cases) EXPECT_EQ(is_constant_name(c.name), c.constant) << c.name;
}

// One bad byte empties the whole result: 0 to 3 takes it in, 0 to 2 stops before it. The last
// check asks for an end of 9 in a two-byte text and gets what is there.
TEST(Helpers, InvalidUtf8ReadsAsEmpty) {
  EXPECT_EQ(text_between("ab\xff", 0, 3), "");
  EXPECT_EQ(text_between("ab\xff", 0, 2), "ab");
  EXPECT_EQ(text_between("ab", 1, 9), "b");
}

}  // namespace
}  // namespace vek::ast
