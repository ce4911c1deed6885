// The remote side of an inference engine: one shared HTTP client and the API key pool behind
// one asynchronous lock. `execute_request` runs one whole generation on a remote model;
// `execute_stream_request` starts a streamed one and hands back the receiving end of a channel
// that a reader task fills while the body streams. Any number of requests may run at once on
// any threads; the pool's lock is held for single pool operations only, never while a request
// is sent or read. Every key taken from the pool is given back on every path. Key texts are never
// logged or put into error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/conversation.hpp"
#include "records/model.hpp"
#include "vek-base/async/channel.hpp"
#include "vek-base/http/http_client.hpp"
#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/detail/key_pool.hpp"
#include "vek-inference/detail/protocol.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference {

// Time limits; tests shorten them.
struct RemoteSettings {
  http::ClientOptions client;  // 120 s per exchange, 10 s to connect, 90 s idle connections
  std::chrono::milliseconds response_timeout{150'000};         // status of a whole request
  std::chrono::milliseconds body_read_timeout{120'000};        // its body
  std::chrono::milliseconds stream_response_timeout{150'000};  // status of a streamed request
  // Longest silence of a streamed body before the stream ends with an error.
  std::chrono::milliseconds stream_idle_timeout{60'000};
  size_t stream_capacity = 64;
  StreamLimits stream_limits;  // a streamed body's caps, the whole body's 64 MB among them
};

// One non-streaming generation's inputs.
struct RemoteRequest {
  std::string prompt;
  std::optional<std::string> system;  // the request's context
  std::optional<std::vector<json::Value>> tools;
  std::optional<std::vector<records::ContentBlock>> images;
  std::optional<std::vector<records::Message>> messages;
  double temperature = 0.7;  // negative: the model takes none
  uint64_t max_tokens = 4096;
  uint64_t thinking_budget = 0;
  bool cache_control = false;
};

struct RemoteResponse {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<records::InferenceUsage> usage;  // context_window = the model's context length
};

// One streamed generation's inputs; the message history is not one of them.
struct StreamRequest {
  std::string prompt;
  std::optional<std::string> context;  // sent as the system text
  std::optional<std::vector<json::Value>> tools;
  std::optional<std::string> tool_choice;
  std::optional<std::vector<records::ContentBlock>> content_blocks;
  double temperature = 0.7;
  uint64_t max_tokens = 4096;
};

// What a stream's channel carries: events, and at most one error as the last item when the
// body stalled, broke or the provider reported an error in it. The stream ended normally when
// the channel closes without one.
using StreamItem = InferenceResult<StreamEvent>;
using StreamReceiver = async::Receiver<StreamItem>;

using KeyPoolStats = std::unordered_map<std::string, std::vector<records::KeyUsageStats>>;

class RemoteBackend {
 public:
  RemoteBackend();
  explicit RemoteBackend(RemoteSettings settings);
  ~RemoteBackend();
  RemoteBackend(const RemoteBackend&) = delete;
  RemoteBackend& operator=(const RemoteBackend&) = delete;

  boost::asio::awaitable<InferenceResult<RemoteResponse>> execute_request(const records::ModelSchema& schema,
                                                                          RemoteRequest request);
  // Sends one prepared request; called by execute_request.
  boost::asio::awaitable<InferenceResult<ParsedResponse>> remote_call(const records::ModelSchema& schema,
                                                                      const RemoteBodyRequest& request);
  // Completes as soon as the provider's status is known.
  boost::asio::awaitable<InferenceResult<StreamReceiver>> execute_stream_request(const records::ModelSchema& schema,
                                                                                 StreamRequest request);

  // Registers the key variables of a `remote_api` model with the pool; nothing for others.
  boost::asio::awaitable<void> ensure_endpoint_keys(const records::ModelSchema& schema);
  // The key for one request (counted in flight). Ollama and vLLM-MLX models get an empty key
  // without the pool. A caller that takes a key this way finishes it with one report below.
  boost::asio::awaitable<InferenceResult<AcquiredKey>> api_key(const records::ModelSchema& schema,
                                                               std::string_view endpoint);
  boost::asio::awaitable<void> record_success(std::string endpoint, std::string label, uint64_t latency_ms,
                                              uint64_t input_tokens, uint64_t output_tokens);
  boost::asio::awaitable<void> record_failure(std::string endpoint, std::string label, bool rate_limited);
  // Gives a key back without counting an outcome (the request ended without an answer status).
  boost::asio::awaitable<void> release_key(std::string endpoint, std::string label);
  boost::asio::awaitable<KeyPoolStats> all_stats();

  const RemoteSettings& settings() const;
  // The engine's one HTTP client, for the other HTTP services an engine talks to (speech). It
  // lives as long as this backend.
  http::Client& http_client() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vek::inference
