// The chat markup, think-block removal and the reranker's prompt, as exact texts.
#include "vek-inference/detail/native_prompt.hpp"

#include <gtest/gtest.h>

#include "vek-inference/rerank.hpp"

namespace vek::inference {
namespace {

using records::ThinkingMode;

// Compares whole strings, so a lost newline or a misplaced directive fails. The first two tests
// run a table of cases through one loop each, where a mismatch is reported with its input and the
// remaining rows still run; the third checks a single rerank prompt. No backend is loaded, as the
// calls take only text and, for the first two, a mode.
TEST(FormatChatPrompt, ExactTexts) {
  struct Case {
    // The last row lacks the marker's final two characters, so it is wrapped like ordinary text.
    const char* prompt;
    // Absent and empty differ: the empty string expects the context wording with nothing after its
    // blank line.
    std::optional<std::string> context;
    ThinkingMode mode;
    std::string out;
  } cases[] = {
      {"Hi", std::nullopt, ThinkingMode::auto_,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"Hi", std::nullopt, ThinkingMode::on,
       "<|im_start|>system\nYou are a helpful assistant.\n/think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"Hi", std::nullopt, ThinkingMode::off,
       "<|im_start|>system\nYou are a helpful assistant.\n/no_think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"Hi", std::string("Facts."), ThinkingMode::off,
       "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your response.\n\n"
       "Facts.\n/no_think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"Hi", std::string(), ThinkingMode::auto_,
       "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your response.\n\n"
       "<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"<|im_start|>", std::string("ignored"), ThinkingMode::off, "<|im_start|>"},
      {"x<|im_start|>y", std::nullopt, ThinkingMode::on, "x<|im_start|>y"},
      {"<|im_start", std::nullopt, ThinkingMode::auto_,
       "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n<|im_start<|im_end|>\n"
       "<|im_start|>assistant\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_chat_prompt(c.prompt, c.context, c.mode), c.out) << c.prompt;
}

// The same answer under three modes shows that off strips just as auto_ does, while on keeps the
// text whole.
TEST(StripThinkBlock, ByMode) {
  struct Case {
    const char* answer;
    ThinkingMode mode;
    // Only white space directly after the close goes, so "hello " keeps its trailing space. The
    // last row's U+3000 is three bytes in UTF-8, which a trim of ASCII blanks would leave in
    // place.
    const char* out;
  } cases[] = {
      {"<think>a</think>  hello ", ThinkingMode::auto_, "hello "},
      {"<think>a</think>  hello ", ThinkingMode::off, "hello "},
      {"<think>a</think>  hello ", ThinkingMode::on, "<think>a</think>  hello "},
      {"<think>still thinking", ThinkingMode::auto_, ""},
      {"no tags", ThinkingMode::off, "no tags"},
      {"a</think>\u3000b</think>c", ThinkingMode::auto_, "b</think>c"},  // Unicode white space, first close
  };
  for (const auto& c : cases) EXPECT_EQ(strip_think_block(c.answer, c.mode), c.out) << c.answer;
}

// Expects the same empty think block at the end as a chat prompt with thinking off, but no
// /no_think directive in the system turn.
TEST(FormatRerankPrompt, ExactText) {
  EXPECT_EQ(format_rerank_prompt("Find it", "q?", "doc."),
            "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
            "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n<Instruct>: Find "
            "it\n<Query>: q?\n<Document>: doc.<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

}  // namespace
}  // namespace vek::inference
