// The text around in-process Qwen models: the ChatML prompt of a request, the thinking block
// taken off an answer, the end-of-text tokens and the instruction form of query embeddings
// (grounding boxes and the reranker's prompt live with generation and reranking). Pure
// functions on UTF-8 text, safe from any thread; only `embed_query_with_instruction` runs the
// model, under the caller's hold of its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/generate.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::backend {
class Qwen3Backend;
}

namespace vek::inference {

// The prompt for a Qwen chat model: a prompt already holding "<|im_start|>" unchanged, else a
// system turn (with the context when there is one, an empty one included), the user turn and
// an open assistant turn, with the mode's "/think" or "/no_think" ending the system text and
// an empty think block opening the assistant turn for `off`.
std::string format_chat_prompt(std::string_view prompt, const std::optional<std::string>& context,
                               records::ThinkingMode mode);

// The answer without its thinking: unchanged for `on`; otherwise the text after the first
// "</think>" with leading white space removed, empty for an unterminated "<think>", else whole.
std::string strip_think_block(std::string_view answer, records::ThinkingMode mode);

// "<|endoftext|>", else "</s>", in the backend's tokenizer.
std::optional<uint32_t> end_of_text_token(const backend::Qwen3Backend& backend);
// "<|im_end|>".
std::optional<uint32_t> turn_end_token(const backend::Qwen3Backend& backend);

// The embedding of "Instruct: {instruction}\nQuery: {text}". The caller holds the backend's lock.
InferenceResult<std::vector<float>> embed_query_with_instruction(backend::Qwen3Backend& backend, std::string_view text,
                                                                 std::string_view instruction);

}  // namespace vek::inference
