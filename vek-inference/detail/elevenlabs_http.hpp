// One exchange with the ElevenLabs HTTP API on the engine's shared client: the request is sent
// and its whole body read on the blocking pool, so the calling task never blocks on the network.
// A cancelled caller stops the exchange where it waits.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vek-base/http/http_client.hpp"

namespace vek::inference {

struct ElevenLabsAnswer {
  enum class Failure { none, send, read_body };
  Failure failure = Failure::none;
  http::HttpError error;  // the client's failure
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

// The client must outlive the exchange.
boost::asio::awaitable<ElevenLabsAnswer> elevenlabs_exchange(http::Client& client, http::Request request);

}  // namespace vek::inference
