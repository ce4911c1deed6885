// The HTTP client against a scripted server on 127.0.0.1: requests as sent, streamed bodies,
// every way a body can fail, connection reuse, redirects, TLS and proxies.
#include "vek-base/http/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/fakes/provider_fake.hpp"

namespace vek::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

// Most tests here script one route of a local fake server, run a real client against it, and check
// the result together with the server's own log of the requests that reached it. `one_route`
// pastes the path and the answer objects into JSON text without escaping them, so both must
// already be valid inside JSON. Delays and stalls in the script create the silences that the time
// limits have to end. The helper tests at the end need no server.
std::string one_route(const std::string& path, const std::string& answers) {
  return R"({"routes": {")" + path + R"(": [)" + answers + "]}}";
}

// The client takes absolute deadlines, so this counts from the moment of the call. Called inside a
// loop, it gives each wait a fresh allowance.
Clock::time_point in(milliseconds d) { return Clock::now() + d; }

TEST(HttpClient, PostSendsBodyAndHeadersInOrder) {
  FakeProvider fake(one_route("/v1/x", R"({"status": 201, "headers": [["X-Reply", "yes"]], "body": "{\"ok\":true}"})"));
  Client client;
  auto req = Request::post_json(fake.base() + "/v1/x?q=1", R"({"a":1})",
                                {{"Authorization", "Bearer k1"}, {"x-api-key", ""}, {"anthropic-version", "2023-06-01"}});
  auto r = client.send(req, in(10s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // The server sent `X-Reply`; the lookup in lower case also shows that names match regardless of
  // case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  const std::string& l = log[0];
  EXPECT_NE(l.find(R"("method":"POST","path":"/v1/x?q=1")"), std::string::npos) << l;
  // The log entry is JSON text, so the quotes inside the logged body are escaped: the sent
  // `{"a":1}` is looked for as `{\"a\":1}`.
  EXPECT_NE(l.find(R"("body":"{\"a\":1}")"), std::string::npos) << l;
  // The caller's headers arrive in its order, an empty value as an empty header.
  size_t a = l.find(R"(["Authorization","Bearer k1"])");
  size_t b = l.find(R"(["x-api-key",""])");
  size_t c = l.find(R"(["anthropic-version","2023-06-01"])");
  // `post_json` was given three headers without a content type, so this one is added by the client
  // side, and it has to come after the caller's.
  size_t d = l.find(R"(["Content-Type","application/json"])");
  ASSERT_NE(a, std::string::npos) << l;
  ASSERT_NE(b, std::string::npos) << l;
  ASSERT_NE(c, std::string::npos) << l;
  ASSERT_NE(d, std::string::npos) << l;
  EXPECT_TRUE(a < b && b < c && c < d) << l;
  // libcurl can add `Expect: 100-continue` to a POST on its own and then hold the body back until
  // the server agrees.
  EXPECT_EQ(l.find("Expect"), std::string::npos) << l;
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharactersWithoutSending) {
  FakeProvider fake(one_route("/x", R"({"body": "no"})"));
  Client client;
  // A newline inside a value would end the header line and let the rest be read as another header.
  auto r = client.send(Request::post_json(fake.base() + "/x", "{}", {{"api-key", "sec\nret"}}), in(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::invalid);
  // The message names the header but leaves out its value, which may be a key.
  EXPECT_EQ(r.error().message, "invalid value for header api-key");
  EXPECT_TRUE(fake.requests().empty());
  // A tab is allowed.
  EXPECT_TRUE(client.send(Request::post_json(fake.base() + "/x", "{}", {{"api-key", "a\tb"}}), in(5s)));
}

TEST(HttpClient, StreamsBodyPiecesAsTheyArrive) {
  FakeProvider fake(one_route("/s", R"({"chunks": [{"data": "one"}, {"data": "two", "delay": 0.3}, {"data": "three", "delay": 0.1}]})"));
  Client client;
  Request req;
  req.url = fake.base() + "/s";
  auto r = client.open(req, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)->status(), 200);
  std::vector<std::string> pieces;
  for (;;) {
    // The result has two layers: the outer one is empty on failure, the inner one at the normal
    // end of the body. Both must be checked before `**c` is read.
    auto c = (*r)->next_chunk(in(5s));
    ASSERT_TRUE(c) << c.error().message;
    if (!*c) break;
    pieces.push_back(**c);
  }
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "onetwothree");
  // Pieces follow the network, not the script, so `two` and `three` may arrive joined; the 0.3 s
  // pause is what keeps `one` apart.
  EXPECT_GE(pieces.size(), 2u);  // the delayed pieces are not held back until the end
  EXPECT_EQ(pieces[0], "one");
}

// One way for a body to fail after its headers have arrived; a zero duration switches that limit
// off, so each case has at most one limit of its own.
struct BodyFailure {
  const char* name;
  const char* answer;
  milliseconds client_timeout;
  milliseconds idle;
  HttpError::Kind kind;
};

TEST(HttpClient, BodyFailuresAreErrorsNotEnds) {
  const BodyFailure cases[] = {
      {"stall past the idle limit", R"({"chunks": [{"data": "partial"}], "stall": 10})", 0ms, 300ms, HttpError::Kind::idle},
      {"connection broken mid-body", R"({"chunks": [{"data": "partial"}], "abort": true})", 0ms, 0ms, HttpError::Kind::transport},
      {"client time limit", R"({"chunks": [{"data": "partial"}], "stall": 10})", 400ms, 0ms, HttpError::Kind::transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(one_route("/s", c.answer));
    ClientOptions opts;
    // This overrides the two-minute default even when the case has zero, which means no limit on
    // the whole exchange.
    opts.timeout = c.client_timeout;
    Client client(opts);
    Request req;
    req.url = fake.base() + "/s";
    req.idle_timeout = c.idle;
    auto start = Clock::now();
    auto r = client.open(req, in(5s));
    // Opening succeeds in every case because the status and headers precede the failure, which
    // then shows up only while the body is read.
    ASSERT_TRUE(r) << r.error().message;
    auto body = (*r)->read_all(in(8s));
    // The bytes of `partial` did arrive, yet the read must report an error and not pass them off
    // as a complete body.
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, c.kind) << body.error().message;
    // The scripted stall lasts 10 s and the read deadline is 8 s, so ending within 5 s shows that
    // the limit under test did the work.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(HttpClient, ABodyReadWholeStopsAtItsLimit) {
  struct Case {
    const char* name;
    const char* answer;
    size_t max_body;
    bool fits;
  };
  // The limit is inclusive: ten bytes fit a limit of 10 but not 9. In the chunked case the first
  // piece brings 5 bytes, within 7, and the second raises the total to 10 and fails.
  const Case cases[] = {
      {"exactly the limit", R"({"body": "0123456789"})", 10, true},
      {"a declared length past the limit", R"({"body": "0123456789"})", 9, false},
      {"chunks that pass the limit", R"({"chunks": [{"data": "01234"}, {"data": "56789", "delay": 0.05}]})", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(one_route("/b", c.answer));
    Client client;
    Request req;
    req.url = fake.base() + "/b";
    req.max_body = c.max_body;
    auto r = client.send(req, in(5s));
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "0123456789");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpError::Kind::too_large);
      EXPECT_EQ(r.error().message, fmt::format("body longer than {} bytes", c.max_body));
    }
  }
}

TEST(HttpClient, TheLowSpeedLimitEndsASilentExchange) {
  // Silent before the headers, and silent in the middle of the body.
  for (const char* answer : {R"({"delay": 10, "body": "late"})", R"({"chunks": [{"data": "x"}], "stall": 10})"}) {
    SCOPED_TRACE(answer);
    FakeProvider fake(one_route("/q", answer));
    ClientOptions opts;
    // With the default of one byte a second, a second of complete silence is enough to count as
    // too slow.
    opts.low_speed_time = std::chrono::seconds(1);
    Client client(opts);
    Request req;
    req.url = fake.base() + "/q";
    auto r = client.send(req, in(8s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::transport) << r.error().message;
    // This is libcurl's own wording; it tells the low-speed limit apart from other transport
    // failures.
    EXPECT_NE(r.error().message.find("Operation too slow"), std::string::npos) << r.error().message;
  }
}

TEST(HttpClient, DeadlineForHeaders) {
  FakeProvider fake(one_route("/slow", R"({"delay": 3, "body": "late"})"));
  Client client;
  Request req;
  req.url = fake.base() + "/slow";
  auto start = Clock::now();
  auto r = client.open(req, in(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::deadline);
  // The answer is held for 3 s, so returning within 2 s shows that the wait was cut short.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClient, CancelEndsAWaitFromAnotherThread) {
  FakeProvider fake(one_route("/s", R"({"chunks": [{"data": "x"}], "stall": 10})"));
  Client client;
  Request req;
  req.url = fake.base() + "/s";
  auto r = client.open(req, in(5s));
  ASSERT_TRUE(r);
  // Takes the only piece off the stream first, so that the next read really blocks on the stalled
  // body when the cancel comes.
  ASSERT_TRUE((*r)->next_chunk(in(5s)));
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    (*r)->cancel();
  });
  auto c = (*r)->next_chunk(in(8s));
  // Join before asserting: a failed `ASSERT` returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, HttpError::Kind::cancelled);
}

TEST(HttpClient, CancelFlagEndsAPendingOpen) {
  FakeProvider fake(one_route("/slow", R"({"delay": 5, "body": "late"})"));
  Client client;
  Request req;
  req.url = fake.base() + "/slow";
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  // The thread captures its own shared pointer to the flag, so it needs neither `req` nor the
  // response, which does not exist yet while `open` is waiting.
  std::thread t([flag = req.cancel] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  auto start = Clock::now();
  auto r = client.open(req, in(8s));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::cancelled);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpClient, ConsecutiveRequestsReuseTheConnection) {
  FakeProvider fake(one_route("/r", R"({"body": "ok"})"));
  Client client;
  Request req;
  req.url = fake.base() + "/r";
  ASSERT_TRUE(client.send(req, in(5s)));
  ASSERT_TRUE(client.send(req, in(5s)));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  // The client's port identifies its TCP connection, so equal ports mean the second request used
  // the first one's connection. The text compared runs from that field to the end of the entry.
  auto port_of = [](const std::string& l) { return l.substr(l.find("\"client_port\":")); };
  EXPECT_EQ(port_of(log[0]), port_of(log[1]));
}

TEST(HttpClient, RedirectsAreAnswersUnlessAsked) {
  // The target is started first because its address is written into the other server's redirect.
  FakeProvider target(one_route("/landed", R"({"body": "here"})"));
  FakeProvider fake(one_route("/go", R"({"redirect": ")" + target.base() + R"(/landed"})"));
  Client client;
  auto req = Request::post_json(fake.base() + "/go", "{}", {{"x-api-key", "secret"}});
  auto r = client.send(req, in(5s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The request carried a key, so the second host must not have been contacted at all.
  EXPECT_TRUE(target.requests().empty());

  Request get;
  get.url = fake.base() + "/go";
  get.follow_redirects = true;
  auto f = client.send(get, in(5s));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "here");
}

TEST(HttpClient, TlsWithCustomCertificateAuthority) {
  testing::TempDir dir;
  testing::make_self_signed(dir.path());
  FakeProvider fake(one_route("/t", R"({"body": "secure"})"), dir.path());
  Request req;
  req.url = fake.base("https") + "/t";
  {
    // Without the extra CA file the self-signed certificate fails verification, which is reported
    // as a transport error.
    Client strict;
    auto r = strict.send(req, in(5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
  }
  ClientOptions opts;
  opts.ca_file = (dir.path() / "cert.pem").string();
  Client trusting(opts);
  auto r = trusting.send(req, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "secure");
}

TEST(HttpClient, EnvironmentProxyAndNoProxy) {
  FakeProvider proxy(one_route("/p", R"({"body": "via proxy"})"));
  FakeProvider direct(one_route("/p", R"({"body": "direct"})"));
  // Environment variables belong to the whole process, so they are removed again before the test
  // ends to keep later requests off this proxy.
  setenv("http_proxy", proxy.base().c_str(), 1);
  unsetenv("no_proxy");
  Client client;
  Request req;
  req.url = direct.base() + "/p";
  auto r = client.send(req, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP request sent to a proxy carries the full URL in its request line, so the logged
  // path begins with the direct server's address.
  EXPECT_NE(proxy.requests()[0].find(R"("path":")" + direct.base() + "/p\""), std::string::npos);

  setenv("no_proxy", "127.0.0.1", 1);
  // The client was made before `no_proxy` was set, so this also requires the variable to be
  // honoured after construction.
  auto d = client.send(req, in(5s));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->body, "direct");

  unsetenv("no_proxy");
  unsetenv("http_proxy");
  ClientOptions no_env;
  no_env.use_env_proxy = false;
  // The proxy variable is set and `no_proxy` is not, so a direct answer here can only come from
  // `use_env_proxy` being off.
  setenv("http_proxy", proxy.base().c_str(), 1);
  auto n = Client(no_env).send(req, in(5s));
  unsetenv("http_proxy");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "direct");
}

TEST(HttpClient, MultipartForm) {
  FakeProvider fake(one_route("/up", R"({"body": "ok"})"));
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the data is on disk before the
  // client opens the file.
  std::ofstream(dir.path() / "a.wav") << "RIFFdata";
  Request req;
  req.method = "POST";
  req.url = fake.base() + "/up";
  // The fields are name, data, file path, file name and content type: the first part is sent from
  // memory, the second from disk.
  req.form = {{"model_id", "m1", "", "", ""}, {"file", "", (dir.path() / "a.wav").string(), "a.wav", "audio/wav"}};
  Client client;
  auto r = client.send(req, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("multipart/form-data; boundary="), std::string::npos) << log[0];
  // With no content type given, the blank line follows the part's name directly.
  EXPECT_NE(log[0].find(R"(name=\"model_id\"\r\n\r\nm1\r\n)"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(R"(name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFFdata)"),
            std::string::npos)
      << log[0];
}

TEST(HttpHelpers, StatusText) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599");
}

TEST(HttpHelpers, DecodeTextByCharset) {
  EXPECT_EQ(decode_text("caf\xC3\xA9", std::nullopt), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("bad\xFF", "application/json"), "bad\xEF\xBF\xBD");
  // Byte E9 is é in Latin-1 and becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=\"latin1\""), "caf\xC3\xA9");
  // An unknown charset falls back to UTF-8, where FF is invalid and is replaced.
  EXPECT_EQ(decode_text("x\xFF", "text/plain; charset=no-such-charset"), "x\xEF\xBF\xBD");
}

TEST(HttpHelpers, MaskQueryParam) {
  EXPECT_EQ(mask_query_param("https://h/v1beta/models/m:generateContent?key=SECRET", "key"),
            "https://h/v1beta/models/m:generateContent?key=***");
  EXPECT_EQ(mask_query_param("https://h/p?a=1&key=S&b=2", "key"), "https://h/p?a=1&key=***&b=2");
  // The whole parameter name must match; `monkey` merely ends in `key`.
  EXPECT_EQ(mask_query_param("https://h/p?monkey=1", "key"), "https://h/p?monkey=1");
  EXPECT_EQ(mask_query_param("https://h/p", "key"), "https://h/p");
}

}  // namespace
}  // namespace vek::http
