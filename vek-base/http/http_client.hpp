// The HTTP client of the whole system, on libcurl: blocking requests, and requests whose body is
// pulled piece by piece as it arrives. One `Client` is shared by any number of threads; it owns
// the pool of idle connections (and TLS sessions and DNS answers), so consecutive requests to one
// host reuse a connection. A `Response` belongs to one thread at a time; only `cancel()` may be
// called from another. Proxies come from the environment (`http_proxy`, `https_proxy`,
// `no_proxy`). Redirects are followed only when a request asks for it, and never for requests
// that carry credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"

namespace vek::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Why a request failed. `message` never holds a header value (keys travel in headers).
struct HttpError {
  enum class Kind {
    transport,  // connection, TLS, protocol, the client's own time limits, a broken body
    invalid,    // the request could not be made (address, header value); nothing was sent
    deadline,   // the caller's deadline passed while waiting
    idle,       // a body sent nothing for longer than its idle limit
    cancelled,  // `Response::cancel` ended the wait
    too_large,  // a body read whole was longer than the request's `max_body`
  };
  Kind kind = Kind::transport;
  std::string message;

  // As the system's error: a request that could not be made is a value error, any other
  // failure an io one. The message stays.
  Error to_error() const { return Error(message, kind == Kind::invalid ? ErrorKind::value : ErrorKind::io); }
};
template <class T>
using HttpResult = std::expected<T, HttpError>;

// Settings of a client. Zero durations mean no limit.
struct ClientOptions {
  milliseconds timeout{120'000};          // a whole exchange, body included
  milliseconds connect_timeout{10'000};
  // A transfer that moves fewer than `low_speed_bytes` a second for `low_speed_time` fails, the
  // wait for the status and headers included; zero time: no such limit.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{0};
  std::chrono::seconds idle_connection_timeout{90};  // older pooled connections are not reused
  bool use_env_proxy = true;
  std::string ca_file;  // an extra CA bundle in PEM form (tests' self-signed certificates)
  std::string user_agent;
};

// One part of a multipart/form-data body: in-memory data, or the file at `file_path`.
struct FormPart {
  std::string name;
  std::string data;
  std::string file_path;
  std::string filename;      // sent as the part's file name when not empty
  std::string content_type;  // empty: the part has none
};

inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  std::vector<FormPart> form;  // when not empty, the body is this multipart form instead
  // Redirects are returned as answers unless this is set; never set it on a request whose
  // headers carry a key, since the next host would receive them.
  bool follow_redirects = false;
  // Longest silence of the body before the read fails with `idle`; zero: none.
  milliseconds idle_timeout{0};
  // Longest body that `Response::read_all` and `Client::send` hold in memory; a longer one fails
  // with `too_large` as soon as it is known to be longer. Bodies read by chunks have no limit.
  size_t max_body = kDefaultMaxBody;
  // When set and raised (from any thread), a pending `open` gives up with `cancelled`; the
  // response keeps watching it while its body is read.
  std::shared_ptr<std::atomic<bool>> cancel;

  static Request post_json(std::string url, std::string json_text, Headers headers = {});
};

// A response whose status and headers have arrived; the body is read through it.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  const Headers& headers() const;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body as it arrived, or none at the end of the body. Fails on a
  // transport error, on the client's time limit, when the body stays silent for longer than the
  // request's idle limit, or when `deadline` passes.
  HttpResult<std::optional<std::string>> next_chunk(Clock::time_point deadline = Clock::time_point::max());
  // The rest of the body, raw bytes, at most the request's `max_body` of them.
  HttpResult<std::string> read_all(Clock::time_point deadline = Clock::time_point::max());
  // Ends a wait of another thread (it fails with `cancelled`) and every later one.
  void cancel();

  struct State;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A whole answer.
struct FullResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits until the status and headers have arrived, at most until
  // `deadline`. The body is then read through the response.
  HttpResult<std::unique_ptr<Response>> open(const Request& request,
                                             Clock::time_point deadline = Clock::time_point::max());
  // One whole exchange, blocking.
  HttpResult<FullResponse> send(const Request& request,
                                Clock::time_point deadline = Clock::time_point::max());

  const ClientOptions& options() const { return options_; }

  struct Shared;

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// "429 Too Many Requests": the number, a blank and the standard reason phrase (the number alone
// for codes without one).
std::string status_text(int status);
std::string_view reason_phrase(int status);

// The body as UTF-8 text, decoded by the charset that `content_type` names (UTF-8 when none);
// invalid sequences become U+FFFD.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

// True when `value` may be sent as a header value: no control characters but tab.
bool valid_header_value(std::string_view value);

// `url` with the value of the query parameter `param` replaced by "***", for messages and logs.
std::string mask_query_param(std::string_view url, std::string_view param);

}  // namespace vek::http
