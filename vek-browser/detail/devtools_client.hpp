// A DevTools Protocol client over one WebSocket to a browser (flat sessions: page commands carry
// their session id). Commands may be sent from any coroutine on any thread; each waits for its
// own answer, at most `kCommandTimeout`; a batch of commands may be sent at once and answered in
// any order, its caller woken once, by the last answer. The connection's socket lives on a
// strand of the shared runtime, where one reader task (the event loop) takes every message in
// turn: answers go to their waiting commands, page events update the client's record of the
// page (its main-frame URL and the documents that finished loading). Every message is outside
// input: it is size bounded and parsed strictly; one that does not fit is dropped, and an answer
// longer than the limit fails its own command while the connection goes on. When the connection
// ends, every waiting command fails and later ones fail at once. A command cancelled while it
// waits leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "vek-browser/detail/devtools_message.hpp"

namespace vek::browser {

inline constexpr std::chrono::seconds kCommandTimeout{30};
// The largest message taken from the browser (a big page's accessibility tree fits); a longer
// one is read past and dropped, never held.
inline constexpr size_t kMaxMessageBytes = size_t{128} << 20;

class DevToolsClient {
 public:
  struct Impl;

  // Connects to ws://127.0.0.1:{port}{path}; a message longer than `max_message` bytes is
  // dropped (an answer fails its command).
  static boost::asio::awaitable<std::expected<std::shared_ptr<DevToolsClient>, std::string>> connect(
      uint16_t port, std::string path, size_t max_message = kMaxMessageBytes);
  explicit DevToolsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~DevToolsClient();

  // Sends `method` with `params` (an object) to the browser, or to the page session when
  // `session_id` is not empty, and waits for the answer, at most `command_timeout()`.
  boost::asio::awaitable<CdpAnswer> call(std::string method, json::Value params, std::string session_id = {});

  struct Command {
    std::string method;
    json::Value params;
  };
  // Sends every command at once, each sent without waiting for an earlier one's answer, and
  // waits for all answers, at most `command_timeout()` in all; answer i is that of command i.
  boost::asio::awaitable<std::vector<CdpAnswer>> call_all(std::vector<Command> commands, std::string session_id = {});

  // Commands sent by `send_all` whose answers are collected as they come; dropped without
  // `answers`, they are forgotten. Movable only.
  class InFlight {
   public:
    struct State;
    explicit InFlight(std::unique_ptr<State> state);
    InFlight(InFlight&&) noexcept;
    InFlight& operator=(InFlight&&) noexcept;
    ~InFlight();

   private:
    friend class DevToolsClient;
    std::unique_ptr<State> state_;
  };
  // `call_all` in two halves, so that a caller can go on working, or send more, while the
  // browser answers: `send_all` sends at once and does not wait; `answers` waits for the
  // answers, at most `command_timeout()` after the sending, answer i that of command i.
  InFlight send_all(std::vector<Command> commands, std::string session_id = {});
  boost::asio::awaitable<std::vector<CdpAnswer>> answers(InFlight sent);

  // Events of this session (and of no other) update the page record; `url` is where it starts.
  void track_page(std::string session_id, std::string url);
  // The page's main-frame URL as the events told it; nothing when none is known.
  std::optional<std::string> page_url() const;
  // Waits until the document of `loader_id` has fired its load event (also when it did already),
  // at most `limit`.
  boost::asio::awaitable<std::expected<void, std::string>> wait_loaded(std::string loader_id,
                                                                       std::chrono::milliseconds limit);
  // Ends the connection: waiting and later commands fail.
  void close();
  // Whether the connection has ended (the browser went away, or `close`).
  bool closed() const;
  // Whether a command or a load wait ran out of time since the last look; clears the mark.
  bool take_stalled();
  // How long a command waits for its answer; `kCommandTimeout` unless set (tests shorten it).
  std::chrono::milliseconds command_timeout() const;
  void set_command_timeout(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vek::browser
