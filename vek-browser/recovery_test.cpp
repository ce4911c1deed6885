// A session on a real headless Chromium whose page stops answering: the operation that meets
// it fails, and the next one gets a fresh page of the same browser. Commands wait a few seconds here.
#include "vek-browser/detail/chromium.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vek-base/async/asio.hpp"
#include "vek-base/mutex.hpp"
#include "vek-browser/detail/launcher.hpp"

namespace vek::browser {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Pages on 127.0.0.1, each connection on a thread of its own: a stuck page's renderer keeps its
// connection open, and the fresh page's requests come on another one.
class Site {
 public:
  explicit Site(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Site() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> connections;
    {
      MutexLock lock(mutex_);
      for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  void serve() {
    for (;;) {
      boost::beast::error_code ec;
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) return;
      MutexLock lock(mutex_);
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] { answer(*socket); });
    }
  }
  void answer(asio::ip::tcp::socket& socket) {
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      auto page = pages_.find(std::string(request.target()));
      http::response<http::string_body> response(page == pages_.end() ? http::status::not_found : http::status::ok, 11);
      response.set(http::field::content_type, "text/html");
      response.body() = page == pages_.end() ? "" : page->second;
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec) return;
    }
  }

  std::map<std::string, std::string> pages_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  Mutex mutex_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_ GUARDED_BY(mutex_);
  std::vector<std::thread> connections_ GUARDED_BY(mutex_);
};

std::shared_ptr<ChromiumSession> launch_or_skip(std::chrono::seconds command_timeout) {
  if (!launch_config(800, 600, {})) return nullptr;
  auto session = async::block_on(ChromiumSession::launch(800, 600));
  if (!session) throw std::runtime_error(session.error().display());
  async::block_on((*session)->set_command_timeout(command_timeout));
  return *session;
}

TEST(Recovery, APageThatNeverAnswersIsReplacedForTheNextOperation) {
  // Long enough for a fresh page's first load on a busy machine; a stuck page is given up on
  // sooner, as it never answers however long the wait.
  constexpr auto fresh_wait = std::chrono::seconds(6), stuck_wait = std::chrono::seconds(2);
  auto session = launch_or_skip(fresh_wait);
  if (!session) GTEST_SKIP() << "needs chromium";
  // The page's own script loops, or keeps a dialog open that no one answers.
  Site site({{"/loop", "<title>Stuck</title><script>while (true) {}</script>"},
             {"/confirm", "<title>Stuck</title><script>while (true) confirm('again?');</script>"},
             {"/One", "<title>One</title>"},
             {"/Two", "<title>Two</title>"}});
  for (const char* stuck_at : {"/loop", "/confirm"}) {
    SCOPED_TRACE(stuck_at);
    async::block_on(session->set_command_timeout(stuck_wait));
    auto stuck = async::block_on(session->navigate_to(site.url(stuck_at)));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind, BrowserError::Kind::navigation_failed) << stuck.error().display();
    async::block_on(session->set_command_timeout(fresh_wait));
    for (const char* title : {"One", "Two"}) {
      auto moved = async::block_on(session->navigate_to(site.url(std::string("/") + title)));
      ASSERT_TRUE(moved) << moved.error().display();
      auto got = async::block_on(session->page_title());
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, title);
    }
  }
  async::block_on(session->close_page());
}

TEST(Recovery, APageThatWasOnlySlowIsKept) {
  auto session = launch_or_skip(std::chrono::seconds(2));
  if (!session) GTEST_SKIP() << "needs chromium";
  // Its script holds the load for 3 s, longer than the wait; the page answers afterwards.
  Site site({{"/slow", "<title>Slow</title><script>const t = Date.now(); while (Date.now() - t < 3000) {}</script>"}});
  auto slow = async::block_on(session->navigate_to(site.url("/slow")));
  ASSERT_FALSE(slow);
  async::block_on(async::sleep_for(std::chrono::seconds(2)));
  auto got = async::block_on(session->page_title());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "Slow");
  async::block_on(session->close_page());
}

}  // namespace
}  // namespace vek::browser
