// Prompt classification: keywords as substrings, the length thresholds, fenced blocks decided by
// the parser alone, and the tables that follow from a complexity.
#include "vek-inference/prompt_task.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vek-ast/ast.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {
namespace {

using records::ModelCapability;
using records::TaskComplexity;
using records::TaskKind;

std::string words(size_t n, std::string_view tail = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "word ";
  s += tail;
  return s;
}

TEST(ClassifyTask, Cases) {
  struct Case {
    std::string prompt;
    TaskComplexity expected;
  } cases[] = {
      {"What is the capital of France?", TaskComplexity::simple},
      {"", TaskComplexity::simple},
      {words(23), TaskComplexity::simple},   // estimate 29
      {words(24), TaskComplexity::medium},   // estimate 31
      {words(22, "how many"), TaskComplexity::simple},
      {words(385), TaskComplexity::medium},  // estimate 500
      {words(386), TaskComplexity::complex}, // estimate 501
      {"What is a prefix sum?", TaskComplexity::code},  // "fix"
      {"Redesign the logo", TaskComplexity::complex},   // "design"
      {"Explain why this error happens", TaskComplexity::code},
      {"Import the CSV", TaskComplexity::simple},
      {"please import os", TaskComplexity::code},
      {"WHAT IS love", TaskComplexity::simple},
      {"THINK THROUGH it", TaskComplexity::complex},  // keywords match the lower-cased text
      {"Review:\n```python\ndef area(r):\n    return 3.14 * r * r\n```", TaskComplexity::code},
      // A block was found and gives no symbols: the code patterns are not tested.
      {"Say:\n```\nhello world\n```\nfunction ", TaskComplexity::simple},
      {"```python\ndef f(): pass", TaskComplexity::code},  // unclosed: the fence pattern
      {"```fn main() {}```", TaskComplexity::code},        // no line feed: the tag is part of the block
      {"word\u3000word\u00a0word", TaskComplexity::simple},
      // Code patterns count only where they start a word; the fence counts anywhere.
      {"Give me bullet points", TaskComplexity::simple},  // "let "
      {"Undef the mutual classification", TaskComplexity::simple},
      {"Skip the preimport step", TaskComplexity::simple},
      {"One éclass more", TaskComplexity::simple},
      {"my_const x", TaskComplexity::simple},
      {"(let x = 1)", TaskComplexity::code},
      {"x = 2; let y = 3", TaskComplexity::code},
      {"«def foo»", TaskComplexity::code},
      {"see a```b", TaskComplexity::code},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_task(c.prompt), c.expected) << c.prompt.substr(0, 60) << " (" << c.prompt.size() << " bytes)";
}

TEST(ClassifyTask, FencedBlocksOfTheFiveLanguages) {
  struct Case {
    const char* tag;
    const char* code;
  } cases[] = {
      {"rust", "struct Point { x: i32 }"},
      {"python", "class Point:\n    x = 1"},
      {"typescript", "interface Point { x: number }"},
      {"javascript", "const answer = 42;"},
      {"go", "type Point struct { X int }"},
  };
  for (const auto& c : cases) {
    std::string fenced = std::string("Look at this:\n```") + c.tag + "\n" + c.code + "\n```";
    EXPECT_EQ(classify_task(fenced), TaskComplexity::code) << c.tag;
  }
  // Without a fence only the plain patterns count: "interface" and "type" are none of them.
  EXPECT_EQ(classify_task("Look at this: interface Point { x: number }"), TaskComplexity::simple);
  EXPECT_EQ(classify_task("Look at this: type Point struct { X int }"), TaskComplexity::simple);
  EXPECT_EQ(classify_task("Look at this: struct Point { x: i32 }"), TaskComplexity::simple);
  EXPECT_EQ(classify_task("Look at this: class Point:"), TaskComplexity::code);
  EXPECT_EQ(classify_task("Look at this: const answer = 42;"), TaskComplexity::code);
}

// The five parses in their fixed order, as the reference for the order the classifier picks.
bool reference_holds_code(std::string_view body) {
  for (auto lang : {ast::SourceLanguage::Rust, ast::SourceLanguage::Python, ast::SourceLanguage::TypeScript,
                    ast::SourceLanguage::JavaScript, ast::SourceLanguage::Go}) {
    auto parsed = ast::parse_source(body, lang);
    if (parsed && !parsed->symbols.empty()) return true;
  }
  return false;
}

TEST(ClassifyTask, TheParseOrderNeverChangesTheAnswer) {
  struct Case {
    const char* tag;
    const char* body;
  } cases[] = {
      {"python", "fn main() { let x = 1; }"},   // a tag that lies
      {"", "func main() {\n}\n"},              // untagged Go
      {"", "def f():\n    return 1\n"},
      {"js", "const f = () => 1;"},
      {"", "12:00 worker 3 finished job 7"},  // no grammar finds declarations
      {"rust", "hello world"},
      {"", "@decorator\nclass A:\n    pass"},
      {"", "interface A { x: number }"},
  };
  for (const auto& c : cases) {
    std::string prompt = std::string("Look:\n```") + c.tag + "\n" + c.body + "\n```";
    const bool code = classify_task(prompt) == TaskComplexity::code;
    EXPECT_EQ(code, reference_holds_code(c.body)) << c.body;
  }
  EXPECT_EQ(classify_task("Look:\n```python\nfn main() { let x = 1; }\n```"), TaskComplexity::code);
  EXPECT_EQ(classify_task("Look:\n```rust\nhello world\n```"), TaskComplexity::simple);
}

// The answer as the five parses and the repair keywords give it, for a prompt of one block.
bool reference_is_code(std::string_view body) {
  const std::string lower = unicode_lower_by_character(body);
  for (std::string_view k : {"fix", "repair", "debug", "refactor", "broken", "failing", "error", "bug"})
    if (lower.find(k) != std::string::npos) return true;
  return reference_holds_code(trim_white_space(body));
}

// Blocks without a declaration's word skip the parses of the languages it starts, and a repair
// keyword skips them all; the answer stays the parser's. Edge cases of where a word counts,
// blocks of 20 KB, and windows cut anywhere in them.
TEST(ClassifyTask, SkippedParsesNeverChangeTheAnswer) {
  auto repeated = [](std::string_view line, size_t size) {
    std::string s;
    while (s.size() < size) s += line;
    return s;
  };
  const std::string cases[] = {
      "fn",                            // the word at the very end
      "x fn(a) {}",                    // followed by punctuation
      "1fn main() {}",                 // a number token may end just before it
      "fnord main() {}",               // part of a longer word: no keyword
      "var_x = 1",                     // '_' continues a word
      "X=1",                           // a Python constant
      "\xC3\x89TAT = 1",               // an upper-case name past ASCII
      "max: int = 1",                  // an annotation of a lower-case name
      "_: int",
      "let x = 1;",
      "export class A {}",
      "enum E { A }",
      "func(x)",
      "static X: u8 = 1;",
      "prototype = subclass",
      repeated("2024-05-01 12:00:01 worker 3 finished job 7 in 21 ms\n", 20000),
      repeated("2024-05-01 12:00:01 worker 3 finished job 7 of type batch, class 2, in 21 ms\n", 8000),
      repeated("LEVEL=info msg=\"job done\" took=21ms\n", 8000),  // read as Python constants
      repeated("def handler(request):\n    return request.size\n\n", 8000),
      repeated("pub fn handler(r: &Request) -> usize { r.size }\n", 8000),
      repeated("func handler(r *Request) int { return r.Size }\n", 8000),
      repeated("export function handler(r: Request): number { return r.size; }\n", 8000),
      repeated("function handler(r) { return r.size; }\n", 8000),
      "2024-05-01 12:00:01 worker 3\n" + repeated("    at handler (main.js:10)\n", 8000) + "const X = 1;\n",
      repeated("2024-05-01 12:00:01 ERROR worker 3 of type batch, class 2\n", 8000),  // a repair keyword
      "def broken(:\n    pass\n",
  };
  auto same_answer = [](std::string_view body) {
    const bool code = classify_task("Look:\n```\n" + std::string(body) + "\n```") == TaskComplexity::code;
    EXPECT_EQ(code, reference_is_code(body)) << body.substr(0, 60) << " (" << body.size() << " bytes)";
  };
  for (const auto& body : cases) same_answer(body);
  // The large blocks as they stand: logs are no code, each language's code is.
  for (size_t i : {15, 16}) EXPECT_FALSE(reference_holds_code(cases[i])) << cases[i].substr(0, 60);
  for (size_t i : {18, 19, 20, 21, 22, 23}) EXPECT_TRUE(reference_holds_code(cases[i])) << cases[i].substr(0, 60);
  // Windows that start and end inside lines, strings and declarations, so most parses recover.
  for (size_t i : {16, 17, 18, 19, 20, 21, 22, 23})
    for (size_t start = 0; start < 600; start += 53)
      for (size_t length : {7, 60, 500, 3000}) same_answer(std::string_view(cases[i]).substr(start, length));
}

TEST(FencedBlocks, Scanning) {
  EXPECT_EQ(fenced_blocks("a ```x\nbody1``` b ```\nbody2```"),
            (std::vector<FencedBlock>{{"x", "body1"}, {"", "body2"}}));
  EXPECT_EQ(fenced_blocks("```one``` ```two"), (std::vector<FencedBlock>{{"", "one"}}));
  EXPECT_EQ(fenced_blocks("``````"), (std::vector<FencedBlock>{{"", ""}}));
  EXPECT_TRUE(fenced_blocks("no fence").empty());
}

TEST(WordTokenEstimate, UnicodeWhiteSpace) {
  EXPECT_EQ(word_token_estimate(""), 0u);
  EXPECT_EQ(word_token_estimate("  a\tb\nc  "), 3u);        // 3 × 1.3
  EXPECT_EQ(word_token_estimate("a\u2003b\u3000c\u0085d"), 5u);  // 4 × 1.3
  EXPECT_EQ(word_token_estimate("a\u200bb"), 1u);           // zero width space is no White_Space
}

TEST(ComplexityTables, KindCapabilityAndName) {
  EXPECT_EQ(task_kind_of(TaskComplexity::simple), TaskKind::generate);
  EXPECT_EQ(task_kind_of(TaskComplexity::medium), TaskKind::generate);
  EXPECT_EQ(task_kind_of(TaskComplexity::code), TaskKind::code);
  EXPECT_EQ(task_kind_of(TaskComplexity::complex), TaskKind::reasoning);
  EXPECT_EQ(required_capabilities(TaskComplexity::medium), (std::vector{ModelCapability::generate}));
  EXPECT_EQ(required_capabilities(TaskComplexity::code), (std::vector{ModelCapability::code}));
  EXPECT_EQ(required_capabilities(TaskComplexity::complex), (std::vector{ModelCapability::reasoning}));
  EXPECT_EQ(display_name(TaskComplexity::complex), "Complex");
}

}  // namespace
}  // namespace vek::inference
