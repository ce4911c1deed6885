// Chat markup, think blocks, grounding boxes and the reranker's prompt of in-process Qwen models.
#include "vek-inference/native_prompt.hpp"

#include <fmt/format.h>

#include "vek-base/utf8.hpp"
#include "vek-inference/backend/qwen3.hpp"

namespace vek::inference {

using records::ThinkingMode;

namespace {

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kSystemText = "You are a helpful assistant.";
constexpr std::string_view kSystemWithContext =
    "You are a helpful assistant. Use the following context to inform your response.\n\n";
constexpr std::string_view kEmptyThink = "<think>\n\n</think>\n\n";
constexpr std::string_view kJudge =
    "Judge whether the Document meets the requirements based on the Query and the Instruct provided. Note that the "
    "answer can only be \"yes\" or \"no\".";

std::string_view directive(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::on: return "\n/think";
    case ThinkingMode::off: return "\n/no_think";
    case ThinkingMode::auto_: return "";
  }
  return "";
}

// The four numbers of a box's text, or nothing when it has fewer or one does not fit 32 bits.
std::optional<std::array<uint32_t, 4>> box_coords(std::string_view text) {
  std::array<uint32_t, 4> out{};
  size_t n = 0;
  uint64_t run = 0;
  bool in_run = false;
  auto finish = [&]() -> bool {
    if (!in_run) return true;
    in_run = false;
    if (run > UINT32_MAX) return false;
    out[n++] = static_cast<uint32_t>(run);
    run = 0;
    return true;
  };
  for (char c : text) {
    if (n == 4) break;
    if (c >= '0' && c <= '9') {
      in_run = true;
      // Past 32 bits the value no longer matters, only that it is too large.
      if (run <= UINT32_MAX) run = run * 10 + static_cast<uint64_t>(c - '0');
    } else if (!finish()) {
      return std::nullopt;
    }
  }
  if (n < 4 && !finish()) return std::nullopt;
  if (n < 4) return std::nullopt;
  return out;
}

}  // namespace

std::string format_chat_prompt(std::string_view prompt, const std::optional<std::string>& context, ThinkingMode mode) {
  if (prompt.find(kImStart) != std::string_view::npos) return std::string(prompt);
  std::string out = "<|im_start|>system\n";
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
  if (mode == ThinkingMode::off) out += kEmptyThink;
  return out;
}

std::string strip_think_block(std::string_view answer, ThinkingMode mode) {
  if (mode == ThinkingMode::on) return std::string(answer);
  constexpr std::string_view kClose = "</think>";
  if (auto at = answer.find(kClose); at != std::string_view::npos) {
    return std::string(utf8::trim_start_white_space(answer.substr(at + kClose.size())));
  }
  if (answer.find("<think>") != std::string_view::npos) return {};
  return std::string(answer);
}

std::vector<GroundingBox> parse_grounding_boxes(std::string_view answer) {
  constexpr std::string_view kBoxStart = "<|box_start|>", kBoxEnd = "<|box_end|>";
  constexpr std::string_view kRefStart = "<|object_ref_start|>", kRefEnd = "<|object_ref_end|>";
  std::vector<GroundingBox> boxes;
  std::string_view rest = answer;
  while (true) {
    const size_t start = rest.find(kBoxStart);
    if (start == std::string_view::npos) break;
    const std::string_view before = rest.substr(0, start);
    std::string label;
    if (size_t ref = before.rfind(kRefStart); ref != std::string_view::npos) {
      const size_t text_at = ref + kRefStart.size();
      if (size_t end = before.find(kRefEnd, text_at); end != std::string_view::npos) {
        label = utf8::trim_white_space(before.substr(text_at, end - text_at));
      }
    }
    const size_t inner_at = start + kBoxStart.size();
    const size_t end = rest.find(kBoxEnd, inner_at);
    if (end == std::string_view::npos) break;
    if (auto coords = box_coords(rest.substr(inner_at, end - inner_at))) boxes.push_back({std::move(label), *coords});
    rest.remove_prefix(end + kBoxEnd.size());
  }
  return boxes;
}

std::optional<uint32_t> end_of_text_token(const backend::Qwen3Backend& backend) {
  if (auto id = backend.token_id("<|endoftext|>")) return id;
  return backend.token_id("</s>");
}

std::optional<uint32_t> turn_end_token(const backend::Qwen3Backend& backend) { return backend.token_id("<|im_end|>"); }

std::string format_rerank_prompt(std::string_view instruction, std::string_view query, std::string_view document) {
  return fmt::format(
      "<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n<Instruct>: {}\n<Query>: {}\n<Document>: "
      "{}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n",
      kJudge, instruction, query, document);
}

InferenceResult<std::vector<float>> embed_query_with_instruction(backend::Qwen3Backend& backend, std::string_view text,
                                                                 std::string_view instruction) {
  return backend::qwen3_forward_hidden(backend, fmt::format("Instruct: {}\nQuery: {}", instruction, text));
}

}  // namespace vek::inference
