// Chat markup, think blocks and stop tokens of in-process Qwen models.
#include "vek-inference/detail/native_prompt.hpp"

#include <fmt/format.h>

#include "vek-base/text.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::inference {

using records::ThinkingMode;

namespace {

// Wraps a prompt in system, user and assistant turns, takes the reasoning off the decoded answer,
// and looks up the token ids that end decoding. One ThinkingMode acts at both ends: before
// generation it picks the directive and the prefilled block, afterwards it decides whether the
// reasoning stays in the answer.
constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kSystemText = "You are a helpful assistant.";
constexpr std::string_view kSystemWithContext =
    "You are a helpful assistant. Use the following context to inform your response.\n\n";
constexpr std::string_view kEmptyThink = "<think>\n\n</think>\n\n";

std::string_view directive(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::on: return "\n/think";
    case ThinkingMode::off: return "\n/no_think";
    case ThinkingMode::auto_: return "";
  }
  return "";
}

}  // namespace

std::string format_chat_prompt(std::string_view prompt, const std::optional<std::string>& context, ThinkingMode mode) {
  // The marker anywhere in the prompt means it is already formatted: it goes out unchanged, and
  // context and mode have no effect.
  if (prompt.find(kImStart) != std::string_view::npos) return std::string(prompt);
  std::string out = "<|im_start|>system\n";
  // A present but empty context still selects the context wording.
  if (context) {
    out += kSystemWithContext;
    out += *context;
  } else {
    out += kSystemText;
  }
  out += directive(mode);
  out += "<|im_end|>\n<|im_start|>user\n";
  out += prompt;
  out += "<|im_end|>\n<|im_start|>assistant\n";
  // The assistant turn stays open after a closed, empty block, so generation continues with the
  // answer itself.
  if (mode == ThinkingMode::off) out += kEmptyThink;
  return out;
}

std::string strip_think_block(std::string_view answer, ThinkingMode mode) {
  if (mode == ThinkingMode::on) return std::string(answer);
  constexpr std::string_view kClose = "</think>";
  // The first close counts, with or without an opening tag before it.
  if (auto at = answer.find(kClose); at != std::string_view::npos) {
    return std::string(trim_start_white_space(answer.substr(at + kClose.size())));
  }
  // Opened but never closed, as when max_tokens cuts the reasoning short: no answer exists yet.
  if (answer.find("<think>") != std::string_view::npos) return {};
  return std::string(answer);
}

std::optional<uint32_t> end_of_text_token(const backend::Qwen3Backend& backend) {
  // With neither token in the vocabulary the result is nullopt, which equals no token id.
  if (auto id = backend.token_id("<|endoftext|>")) return id;
  return backend.token_id("</s>");
}

std::optional<uint32_t> turn_end_token(const backend::Qwen3Backend& backend) { return backend.token_id("<|im_end|>"); }

InferenceResult<std::vector<float>> embed_query_with_instruction(backend::Qwen3Backend& backend, std::string_view text,
                                                                 std::string_view instruction) {
  return backend::qwen3_forward_hidden(backend, fmt::format("Instruct: {}\nQuery: {}", instruction, text));
}

}  // namespace vek::inference
