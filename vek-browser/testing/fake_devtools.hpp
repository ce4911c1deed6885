// A fake DevTools server for the page-operation tests: one WebSocket peer on 127.0.0.1 that
// answers each command through a handler and records every command, and a session over it.
// Test-only.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "records/json/read.hpp"
#include "records/json/write.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-base/mutex.hpp"
#include "vek-browser/detail/chromium.hpp"
#include "vek-browser/detail/devtools_client.hpp"

namespace vek::browser::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json::Value;

struct Reply {
  Value result = Value::object();
  std::optional<std::string> error;
  std::vector<Value> events_before;  // sent ahead of the answer
  std::vector<std::string> raw_before;  // sent as they are, ahead of the events
  bool hold = false;     // the answer waits for a reply with `release`
  bool release = false;  // after this answer the held ones go, the last held first
};

// One WebSocket peer on 127.0.0.1 that answers each command through `handler` and records
// "method params" of every command it gets.
class FakeDevTools {
 public:
  using Handler = std::function<Reply(const std::string& method, const Value& params)>;

  explicit FakeDevTools(Handler h) : handler_(std::move(h)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread may be blocked in accept or in a read: shutting the sockets down wakes it
  // without touching the objects it uses, and it leaves by itself.
  ~FakeDevTools() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> commands() {
    MutexLock lock(mutex_);
    return commands_;
  }
  void clear() {
    MutexLock lock(mutex_);
    commands_.clear();
  }

 private:
  void serve() {
    beast::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      peer_fd_ = socket.native_handle();
    }
    ws_.emplace(std::move(socket));
    ws_->accept(ec);
    if (ec) return;
    ws_->text(true);
    for (;;) {
      beast::flat_buffer buf;
      ws_->read(buf, ec);
      if (ec) return;
      json::ReadError err;
      auto msg = json::parse_text(beast::buffers_to_string(buf.data()), &err);
      const std::string method = msg->find("method")->as_string();
      const Value params = *msg->find("params");
      {
        MutexLock lock(mutex_);
        commands_.push_back(method + " " + json::to_text(params));
      }
      Reply r = handler_(method, params);
      for (auto& t : r.raw_before) ws_->write(asio::buffer(t), ec);
      for (auto& e : r.events_before) ws_->write(asio::buffer(json::to_text(e)), ec);
      Value answer = Value::object({{"id", *msg->find("id")}});
      if (r.error) {
        answer["error"] = Value::object({{"code", -32000}, {"message", *r.error}});
      } else {
        answer["result"] = r.result;
      }
      if (r.hold) {
        held_.push_back(json::to_text(answer));
        continue;
      }
      ws_->write(asio::buffer(json::to_text(answer)), ec);
      if (r.release) {
        for (auto it = held_.rbegin(); it != held_.rend() && !ec; ++it) ws_->write(asio::buffer(*it), ec);
        held_.clear();
      }
      if (ec) return;
    }
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<beast::websocket::stream<asio::ip::tcp::socket>> ws_;
  std::thread thread_;
  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  int peer_fd_ GUARDED_BY(mutex_) = -1;
  std::vector<std::string> commands_ GUARDED_BY(mutex_);
  std::vector<std::string> held_;  // on the serving thread
};

inline Value string_result(std::string s) {
  return Value::object({{"result", Value::object({{"type", "string"}, {"value", std::move(s)}})}});
}

// The message limit of the rig's client: small, so a test can exceed it cheaply.
inline constexpr size_t kRigMaxMessage = size_t{1} << 20;

// A session over the fake, its client on the shared runtime; the page starts at `url`.
struct Rig {
  explicit Rig(FakeDevTools::Handler h, std::string url = "about:blank") : fake(std::move(h)) {
    auto client = async::block_on(DevToolsClient::connect(fake.port(), "/devtools/browser/fake", kRigMaxMessage));
    if (!client) throw std::runtime_error(client.error());
    (*client)->track_page("S", url);
    session = std::make_shared<ChromiumSession>(PageHandle{*client, "S", "T"}, std::nullopt, 1280, 720, url);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return async::block_on(std::move(a));
  }
  FakeDevTools fake;
  std::shared_ptr<ChromiumSession> session;
};

inline Reply ok(const std::string&, const Value&) { return {}; }

}  // namespace vek::browser::testing
