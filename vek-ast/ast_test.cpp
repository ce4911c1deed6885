/*
 * Runs parse_source on input at the edges of what it promises: empty text, prose, broken code, a
 * language value outside the enum and nesting thousands of levels deep. Small results are compared
 * as dumped text, one line per symbol with members indented below their container, and the rest
 * field by field. The deep inputs are parsed on a thread with a small stack, so that recursion
 * without a limit crashes here and not in a caller's program.
 */
#include "vek-ast/ast.hpp"

#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(ParseSource, EmptyTextInEveryLanguage) {
  // Relies on the enum's values running from 0 to kLanguageCount - 1 without a gap.
  for (size_t i = 0; i < kLanguageCount; ++i) {
    auto lang = static_cast<SourceLanguage>(i);
    auto p = parse_source("", lang);
    ASSERT_TRUE(p) << i;
    EXPECT_TRUE(p->symbols.empty()) << i;
    EXPECT_TRUE(p->imports.empty()) << i;
    EXPECT_EQ(p->language, lang);
  }
}

TEST(ParseSource, CommentsOnly) {
  EXPECT_EQ(extract(SourceLanguage::Python, "# a\n# b\n"), "");
  EXPECT_EQ(extract(SourceLanguage::Go, "// a\n"), "");
  EXPECT_EQ(extract(SourceLanguage::JavaScript, "/** a */\n// b\n"), "");
  EXPECT_EQ(extract(SourceLanguage::TypeScript, "/* a */\n"), "");
}

TEST(ParseSource, WrongLanguageAndProseStillParse) {
  // Rust text read as Python: present, only what the Python extractor recognises.
  auto p = parse_source("fn main() { let x = 1; }\n", SourceLanguage::Python);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->symbols.empty());
  for (size_t i = 0; i < kLanguageCount; ++i) {
    auto lang = static_cast<SourceLanguage>(i);
    auto q = parse_source("Dear reader, this is plain prose; it is {not} code.\n", lang);
    ASSERT_TRUE(q) << i;
    EXPECT_EQ(q->language, lang);
  }
}

TEST(ParseSource, BrokenStretchesAreSkipped) {
  // The stray brackets stand between two good functions, so the second shows that extraction
  // resumes after the error.
  EXPECT_EQ(extract(SourceLanguage::Python, "def ok():\n    pass\n)))(((\ndef ok2():\n    pass\n"),
            "Function \"ok\" sig=\"def ok():\"\nFunction \"ok2\" sig=\"def ok2():\"\n");
}

TEST(ParseSource, ValueOutsideTheTableReadsAsRust) {
  // The enum has a fixed underlying type of eight bits, so holding 200 is well defined although no
  // enumerator has that value.
  auto lang = static_cast<SourceLanguage>(200);
  auto p = parse_source("fn a() {}\n", lang);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->language, lang);
  ASSERT_EQ(p->symbols.size(), 1u);
  EXPECT_EQ(p->symbols[0].name, "a");
}

TEST(ParseSource, ResultOwnsItsTexts) {
  std::string text = "class A:\n    def m(self):\n        pass\n";
  auto p = parse_source(text, SourceLanguage::Python);
  // Overwrites the characters with the same number of "x", so a result that still pointed into the
  // text would dump as "x".
  text.assign(text.size(), 'x');
  ASSERT_TRUE(p);
  EXPECT_EQ(testing::dump(*p),
            "Class \"A\" sig=\"class A:\"\n  Method \"m\" sig=\"def m(self):\" parent=\"A\"\n");
}

// Runs `fn` on a thread with a small stack, so unbounded recursion would crash the test.
void on_small_stack(const std::function<void()>& fn) {
  // The stack is 1 << 20 bytes, one megabyte. `fn` is passed by address, which is sound because
  // the thread is joined before this function returns.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // `fn` has to travel through the void pointer.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // A failed ASSERT leaves only this helper, not the test. The callers notice because their result
  // then stays absent.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseSource, DeepNestingNeverExhaustsTheStack) {
  // Far deeper than any walker follows: unbounded recursion would need megabytes of stack.
  constexpr int kDepth = 1000;
  struct Case {
    SourceLanguage lang;
    std::string text;
    std::string first_symbol;  // the outermost symbol, which must still be reported
  };
  // The expected name is the first symbol reported, not always the first one written. In the C
  // case `f` sits behind 1000 pointer stars and is left out, so `g` comes first; in the HTML case
  // the divs have no id, so the innermost paragraph is the first symbol; the PHP namespace has no
  // name and is reported as "(anonymous)".
  const Case cases[] = {
      {SourceLanguage::Html,
       repeat("<div>", kDepth) + "<p id=\"deep\">x</p>" + repeat("</div>", kDepth), "deep"},
      {SourceLanguage::CSharp, repeat("class C { ", kDepth) + repeat("}", kDepth), "C"},
      {SourceLanguage::Cpp, repeat("namespace n { ", kDepth) + repeat("}", kDepth), "n"},
      {SourceLanguage::Ruby, repeat("module M\n", kDepth) + repeat("end\n", kDepth), "M"},
      {SourceLanguage::Php, "<?php\n" + repeat("namespace { class A { ", 1) +
                                repeat("function f() { ", kDepth) + repeat("}", kDepth) + "}}",
       "(anonymous)"},
      {SourceLanguage::Scala, repeat("object O { ", kDepth) + repeat("}", kDepth), "O"},
      {SourceLanguage::Swift, repeat("class S { ", kDepth) + repeat("}", kDepth), "S"},
      {SourceLanguage::Kotlin, repeat("class K { ", kDepth) + repeat("}", kDepth), "K"},
      {SourceLanguage::Dart, repeat("class D { ", 1) + "void f() { " + repeat("[", kDepth) +
                                 repeat("]", kDepth) + "; } }",
       "D"},
      {SourceLanguage::Elixir,
       "defmodule E do\n  x = " + repeat("[", kDepth) + repeat("]", kDepth) + "\nend\n" +
           repeat("(", kDepth) + "1" + repeat(")", kDepth) + "\n",
       "E"},
      {SourceLanguage::C, "int " + repeat("*", kDepth) + "f(void) { return 0; }\nint g(void);\n",
       "g"},
      {SourceLanguage::Python, "def f():\n    return " + repeat("(", kDepth) + repeat(")", kDepth) +
                                   "\n",
       "f"},
      {SourceLanguage::Json, repeat("{\"k\": ", kDepth) + "1" + repeat("}", kDepth), "k"},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda so that the checks run on the test's own thread, after the join.
    std::optional<ParsedSource> p;
    on_small_stack([&] { p = parse_source(c.text, c.lang); });
    ASSERT_TRUE(p) << static_cast<int>(c.lang);
    ASSERT_FALSE(p->symbols.empty()) << static_cast<int>(c.lang);
    EXPECT_EQ(p->symbols[0].name, c.first_symbol) << static_cast<int>(c.lang);
  }
}

TEST(ParseSource, DeepHtmlKeepsEveryLevel) {
  // The HTML walk keeps its own stack, so ids at every depth are reported.
  constexpr int kDepth = 3000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<div id=\"d" + std::to_string(i) + "\">";
  text += repeat("</div>", kDepth);
  std::optional<ParsedSource> p;
  on_small_stack([&] { p = parse_source(text, SourceLanguage::Html); });
  ASSERT_TRUE(p);
  // The nested elements come back as one flat list, outermost first: 3000 symbols from "d0" to
  // "d2999".
  ASSERT_EQ(p->symbols.size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(p->symbols.back().name, "d" + std::to_string(kDepth - 1));
}

}  // namespace
}  // namespace vek::ast
