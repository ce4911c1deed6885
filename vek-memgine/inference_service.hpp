// What the memory engine needs of the inference service: text generation, plain or with its
// full tracked result. The engine holds the service by a shared handle and never owns its
// lifetime; the real service plugs in behind this interface, tests give a fake. Implementations
// must allow calls from several coroutines at once.
#pragma once

#include <expected>
#include <string>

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
};

}  // namespace vek::memgine
