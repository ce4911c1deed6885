// Memory-grounded generation: the layered context of the prompt (full mode, default budget)
// goes with an ordinary generation request as its context, and the request runs on the
// inference service. The engine's lock is held while the context is built and again to record
// the shown facts, never during the generation; the facts count as shown only when the
// generation succeeds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"
#include "vek-memgine/inference_service.hpp"
#include "vek-memgine/shared.hpp"

namespace vek::memgine {

struct GroundedPrompt {
  std::string prompt;
  std::optional<std::string> model;       // absent: the service chooses
  std::optional<uint64_t> max_tokens;     // absent: 4096
};

enum class GroundedAnswer {
  text,     // the reply text
  tracked,  // the tracked-answer JSON text
};

// The request for a prompt and its context: temperature 0.7, top_p 0.9, the other parameters at
// their defaults; no context field at all when the context is empty.
records::GenerateRequest grounded_request(const GroundedPrompt& prompt, std::string context);

// The answer, or the display text of the service's error.
boost::asio::awaitable<std::expected<std::string, std::string>> generate_grounded(
    SharedMemgine& memory, std::shared_ptr<InferenceService> service, GroundedPrompt prompt, GroundedAnswer answer);

}  // namespace vek::memgine
