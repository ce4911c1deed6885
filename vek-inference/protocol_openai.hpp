// The OpenAI chat-completions handler (also for OpenAI Responses, Ollama and vLLM-MLX sources),
// the Azure OpenAI one, and the reading of their streams. Pure functions, safe from any thread;
// a stream parser belongs to the one task that reads its body.
#pragma once

#include <string_view>
#include <vector>

#include "vek-inference/detail/protocol.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference {

const ProtocolHandler& openai_chat_protocol();
const ProtocolHandler& azure_openai_protocol();

// The events of one data line ("data: " and its payload) of an OpenAI-style stream.
std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line);
// The same, appending to `out` (the reader's path, which avoids a vector per event).
void parse_openai_stream_chunk(std::string_view line, std::vector<StreamEvent>& out);
// The same for the payload after "data: " (what the stream reader holds).
void parse_openai_stream_payload(std::string_view payload, std::vector<StreamEvent>& out);

// A reader of one OpenAI-style streamed body.
EventStreamParser openai_stream_parser(StreamLimits limits);

}  // namespace vek::inference
