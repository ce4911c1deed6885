// The wire protocols of remote models behind one interface: each turns the system's
// conversation records into a whole provider request (address, headers, JSON body), plain or
// streamed, and the provider's answer back into text, tool calls and token usage. No other file
// spells a protocol's paths, headers or bodies. Handlers are stateless; there is one shared
// immutable instance of each for the life of the process, usable from any thread at once. They
// do no input or output of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/conversation.hpp"
#include "records/json/value.hpp"
#include "records/model_source.hpp"
#include "records/routing.hpp"
#include "vek-base/http/http_client.hpp"
#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference {

// What `build_body` receives, the same for every handler.
struct RemoteBodyRequest {
  std::string model;                            // the name sent to the provider
  std::vector<json::Value> messages;            // from the same handler's build_messages
  std::optional<std::string> system;            // the separate system text it returned
  std::optional<std::vector<json::Value>> tools;  // from build_tools; absent without a tool list
  double temperature = 0.7;                     // negative: no temperature is sent
  uint64_t max_tokens = 4096;
  uint64_t thinking_budget = 0;                 // 0: no extended thinking
  bool stream = false;
  bool cache_control = false;
};

// What `stream_request` receives: a streamed body has members of its own, apart from
// `build_body`'s (no thinking, no caching marks, the tool choice of the request).
struct StreamBodyRequest {
  std::string model;                              // the name sent to the provider
  std::vector<json::Value> messages;              // from the same handler's build_messages
  std::optional<std::string> system;              // the separate system text it returned
  std::optional<std::vector<json::Value>> tools;  // from build_tools; absent without a tool list
  std::optional<std::string> tool_choice;         // "auto" when absent
  double temperature = 0.7;                       // negative: no temperature is sent
  uint64_t max_tokens = 4096;
};

// Where a request goes and with which key; the texts are the caller's, used during the call.
struct RequestTarget {
  std::string_view endpoint;                    // the endpoint base as configured
  std::string_view api_key;                     // empty for endpoints without keys
  std::optional<std::string_view> api_version;  // of the model source, when it names one
};

// One request as a handler builds it: the sender adds its time limits and sends it unchanged.
struct ProviderRequest {
  http::Request http;        // a POST with its address, headers and JSON body
  std::string shown_url;     // the address as logs may show it, a key it carries masked
  bool key_in_url = false;   // texts that may quote the address need the key masked too
};

struct ParsedResponse {
  std::optional<records::InferenceUsage> usage;  // context_window left at 0 by the handlers
  std::string text;
  std::vector<records::ToolCall> tool_calls;
};

// The provider messages and a system text sent apart from them (none when kept inside).
struct BuiltMessages {
  std::vector<json::Value> messages;
  std::optional<std::string> system;
};

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  // The path `join_endpoint` appends to the endpoint base ("" or starting with "/").
  virtual std::string_view endpoint_path() const = 0;
  // Every header of a request, Content-Type included, in the order to apply them.
  virtual http::Headers headers(std::string_view api_key) const = 0;
  virtual json::Value build_body(const RemoteBodyRequest& request) const = 0;
  // The answer of a 2xx status.
  virtual InferenceResult<ParsedResponse> parse_response(std::string_view body) const = 0;
  virtual std::vector<StreamEvent> parse_stream_event(std::string_view event_type, std::string_view data) const = 0;
  // Never given a video (audio) block unless supports_video (supports_audio): the request
  // layers refuse such requests first, and a handler panics on one.
  virtual BuiltMessages build_messages(const std::vector<records::Message>& messages, std::string_view prompt,
                                       const std::optional<std::string>& system,
                                       const std::optional<std::vector<records::ContentBlock>>& images) const = 0;
  virtual std::vector<json::Value> build_tools(const std::vector<json::Value>& definitions) const = 0;
  virtual bool supports_streaming() const = 0;
  virtual bool supports_extended_options() const = 0;
  virtual bool supports_video() const = 0;
  virtual bool supports_audio() const = 0;
  // The display name, used as the backend name of the unsupported-content errors.
  virtual std::string_view name() const = 0;

  // The whole request of an answer read at once, its body from build_body.
  virtual ProviderRequest request(const RequestTarget& target, const RemoteBodyRequest& body) const = 0;
  // The request of a streamed answer, taking the body's messages and tools; a protocol without a
  // streamed form refuses it.
  virtual InferenceResult<ProviderRequest> stream_request(const RequestTarget& target,
                                                          StreamBodyRequest body) const = 0;
  // A reader of one streamed body of this protocol, within `limits`; parse_stream_event's
  // reading of each event, with what the protocol says of the whole stream (its end, its errors).
  virtual EventStreamParser stream_parser(StreamLimits limits) const = 0;
};

// The shared handler of a protocol; both OpenAI protocols share one.
const ProtocolHandler& protocol_handler(records::ApiProtocol protocol);

}  // namespace vek::inference
