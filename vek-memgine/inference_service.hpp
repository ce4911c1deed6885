// What the memory engine needs of the inference service: text generation, plain or with its
// full tracked result, and document embeddings. The engine holds the service by a shared handle and never owns its
// lifetime; the real service plugs in behind this interface, tests give a fake. Implementations
// must allow calls from several coroutines at once.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"

namespace vek::memgine {

class InferenceService {
 public:
  virtual ~InferenceService() = default;
  // The reply text, or the display text of the service's error ("model not found: {}", ...).
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> generate_text(records::GenerateRequest request) = 0;
  // The tracked answer: the JSON text of the full result (keys "latency_ms", "model_used",
  // "text", "tool_calls", "trace_id", "usage"), or the display text of the error.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> generate_tracked(
      records::GenerateRequest request) = 0;
  // One vector per text, in text order, each embedded as a document by the service's own
  // embedding model; or the display text of the error that failed the batch. A service that
  // embeds nothing keeps this default, which fails every batch.
  virtual boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(
      std::vector<std::string> texts);
};

// The request of the engine's own model steps (compaction, repair, distillation, evolution):
// the prompt at `temperature`, top_p 0.9, at most 1024 new tokens, the model left to the service.
inline records::GenerateRequest short_request(std::string prompt, double temperature) {
  records::GenerateRequest r;
  r.prompt = std::move(prompt);
  r.params.temperature = temperature;
  r.params.top_p = 0.9;
  r.params.max_tokens = 1024;
  return r;
}

}  // namespace vek::memgine
