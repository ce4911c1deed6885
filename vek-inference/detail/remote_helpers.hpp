// Pure helpers of the remote request paths: the request address from an endpoint base and a
// path, fitting a prompt into a context window, and the token estimates they use. No state, no
// input or output; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"
#include "records/conversation.hpp"
#include "records/model.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

// The base without trailing "/", unchanged when it already ends with `path` less its leading
// "/"; otherwise with `path` appended as given.
std::string join_endpoint(std::string_view base, std::string_view path);

// 1 for texts under 8 bytes, else the byte length divided by 4.
uint64_t estimate_tokens(std::string_view text);

// The prompt to send: unchanged when it fits beside the reserve for the answer, the tools and the
// system text; otherwise its tail behind "[...truncated...]\n", cut at a line (or word) start.
std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& system,
                                       const std::optional<std::vector<json::Value>>& tools,
                                       uint64_t max_tokens, uint64_t context_window);

// Sum over the provider messages whose "content" is a string of its byte length / 4.
uint64_t estimate_message_tokens(const std::vector<json::Value>& messages);

struct RemoteEndpoint {
  std::string base;
  records::ApiProtocol protocol = records::ApiProtocol::open_ai_compat;
};
// The endpoint base and protocol of a remote model: `remote_api` its own, `ollama` its host and
// `vllm_mlx` its endpoint with the OpenAI-compatible protocol; "model {} is not remote" otherwise.
InferenceResult<RemoteEndpoint> remote_endpoint(const records::ModelSchema& schema);
// The model name the provider expects: a `vllm_mlx` source's `model_name`, else the schema's name.
std::string api_model_name(const records::ModelSchema& schema);

// The "done" rule of whole answers: with a non-empty answer text, every tool call named exactly
// "done" gets that text as its "result" argument, unless it already has a string result of 50
// bytes or more, or at least as long as the text.
void apply_done_rule(const std::string& text, std::vector<records::ToolCall>& calls);

}  // namespace vek::inference
