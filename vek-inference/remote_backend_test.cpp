// Remote requests against fake providers on 127.0.0.1 that speak each protocol: requests as
// sent, parsed answers, every failure with its text, the key pool's accounting on every path,
// and streamed answers.
#include "vek-inference/detail/remote_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "records/json/read.hpp"
#include "records/json/write.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {
namespace {

using namespace std::chrono_literals;
using json::Value;
using records::ApiProtocol;
using records::ModelSchema;
using records::ModelSource;
using testing::FakeProvider;

// Throws on bad input, so a broken literal fails its test with the text shown.
Value parse(std::string_view s) {
  auto v = json::parse_text(s, nullptr);
  if (!v) throw std::runtime_error("bad json in test: " + std::string(s));
  return *v;
}
std::string text_of(const Value& v) { return json::to_text(v, json::NumberStyle::model); }

// One request as the fake received it.
struct Seen {
  std::string method, path, body;
  http::Headers headers;
  // The received headers of the given names, in the order received.
  http::Headers only(std::initializer_list<std::string_view> names) const {
    http::Headers out;
    // The comparison respects case, so the expected lists pin the spelling of each name too.
    // Naming a header that must be absent works as well: the Gemini test asks for `Authorization`
    // and `x-api-key` and expects neither back.
    for (const auto& h : headers)
      for (auto n : names)
        if (h.name == n) out.push_back(h);
    return out;
  }
  bool has_header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return true;
    return false;
  }
};

// Each line of the fake's log is a JSON object. Its headers are an array of name and value pairs
// rather than an object, so their order survives.
std::vector<Seen> seen(const FakeProvider& fake) {
  std::vector<Seen> out;
  for (const auto& line : fake.requests()) {
    Value v = parse(line);
    Seen s{v.find("method")->as_string(), v.find("path")->as_string(), v.find("body")->as_string(), {}};
    for (const auto& h : v.find("headers")->as_array())
      s.headers.push_back({h.as_array()[0].as_string(), h.as_array()[1].as_string()});
    out.push_back(std::move(s));
  }
  return out;
}

// `answers` holds one or more JSON objects joined by commas, served in turn to the requests on
// `path`; the test with a 429 and then a 529 passes two. `path` is pasted in as it is, so it must
// not need escaping.
std::string route(const std::string& path, const std::string& answers) {
  return R"({"routes": {")" + path + R"(": [)" + answers + "]}}";
}
// `body` travels as a string inside the answer's JSON, so a JSON body is escaped once here and
// callers write it plainly.
std::string json_answer(const std::string& body, int status = 200) {
  Value a = Value::object({{"status", status}, {"headers", Value::array({Value::array({"Content-Type", "application/json"})})},
                           {"body", body}});
  return json::to_text(a);
}
// Each entry of `chunks` is one piece that the fake sends, not one event: an entry may hold two
// events or only the beginning of one. `extra` is raw JSON members for the answer, such as a stall
// or an abort.
std::string sse_answer(const std::vector<std::string>& chunks, const std::string& extra = "") {
  json::Array cs;
  for (const auto& c : chunks) cs.push_back(Value::object({{"data", c}}));
  std::string a = json::to_text(Value::object({{"headers", Value::array({Value::array({"Content-Type", "text/event-stream"})})},
                                               {"chunks", Value(std::move(cs))}}));
  // The last character is the closing brace, so the text goes in just before it: `{...}` with
  // `"stall": 10` becomes `{...,"stall": 10}`. The leading comma is right because the object
  // already has members.
  if (!extra.empty()) a.insert(a.size() - 1, "," + extra);
  return a;
}

// The endpoint is also the name under which the pool keeps its counts, so `stats_of` must get the
// same spelling, trailing slashes included. The context length is left at 0, which switches prompt
// truncation off.
ModelSchema remote_model(std::string endpoint, ApiProtocol protocol, std::string env = "VEK_TEST_KEY",
                         std::optional<std::string> version = std::nullopt) {
  ModelSchema m;
  m.id = "test/model";
  m.name = "model-x";
  m.provider = "test";
  m.family = "x";
  m.source.kind = ModelSource::RemoteApi{std::move(endpoint), std::move(env), {}, std::move(version), protocol};
  return m;
}

template <class T>
T run(boost::asio::awaitable<T> work) {
  return async::block_on(std::move(work));
}

// Has to exist before a backend's first request for an endpoint, since the key is looked up on the
// way to that request. The environment belongs to the whole process, so the variable is removed
// again at the end of the scope.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) { setenv(name.c_str(), value, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// Gives a default entry when the endpoint or the label is unknown. `all` is a copy, so the entry
// that operator[] adds for a missing endpoint does not reach the pool.
records::KeyUsageStats stats_of(RemoteBackend& b, const std::string& endpoint, const std::string& label) {
  auto all = run(b.all_stats());
  for (const auto& s : all[endpoint])
    if (s.env_var == label) return s;
  return {};
}

// Two calls with different fates: `done`, whose result may be replaced by the answer text, and
// `grep`, which has to come through unchanged.
const char* kOpenAiAnswer =
    R"({"id":"c","choices":[{"message":{"content":"Hello there","tool_calls":[)"
    R"({"id":"call_1","type":"function","function":{"name":"done","arguments":"{\"result\":\"ok\"}"}},)"
    R"({"id":"call_2","type":"function","function":{"name":"grep","arguments":"{\"q\":\"x\"}"}}]}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16}})";

TEST(RemoteRequest, OpenAiCompatibleRequestAndAnswer) {
  EnvVar key("VEK_TEST_KEY", "sk-one");
  FakeProvider fake(route("/v1/chat/completions", json_answer(kOpenAiAnswer)));
  RemoteBackend backend;
  // This protocol value leads to the same chat/completions address and message format as
  // open_ai_compat, which the path and the body below pin down.
  auto model = remote_model(fake.base() + "/", ApiProtocol::open_ai_responses);
  model.context_length = 8192;
  RemoteRequest req;
  req.prompt = "Say hello";
  req.system = "Be brief";
  req.tools = std::vector<Value>{parse(R"({"name":"grep","parameters":{"type":"object"}})")};
  req.temperature = 0.2;
  req.max_tokens = 256;
  auto r = run(backend.execute_request(model, req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hello there");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // "done" gets the answer text as its result: "ok" is shorter than the answer.
  EXPECT_EQ(text_of(Value(r->tool_calls[0].arguments)), R"({"result":"Hello there"})");
  EXPECT_EQ(r->tool_calls[1].name, "grep");
  EXPECT_EQ(r->tool_calls[1].id, "call_2");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->prompt_tokens, 12u);
  EXPECT_EQ(r->usage->completion_tokens, 4u);
  EXPECT_EQ(r->usage->total_tokens, 16u);
  // Taken from the schema's context_length, since the provider's usage block has no such number.
  EXPECT_EQ(r->usage->context_window, 8192u);

  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].path, "/v1/chat/completions");
  EXPECT_EQ(s[0].only({"Authorization", "Content-Type"}),
            (http::Headers{{"Authorization", "Bearer sk-one"}, {"Content-Type", "application/json"}}));
  // Compared as one string: keys come out in alphabetical order and unset options leave no key, so
  // an option sent by mistake shows at once. A whole request carries no `stream` key, and
  // `tool_choice` comes along with the tools.
  EXPECT_EQ(s[0].body,
            R"({"max_tokens":256,"messages":[{"content":"Be brief","role":"system"},{"content":"Say hello","role":"user"}],)"
            R"("model":"model-x","temperature":0.2,"tool_choice":"auto",)"
            R"("tools":[{"function":{"name":"grep","parameters":{"type":"object"}},"type":"function"}]})");

  // The pool knows the endpoint with its trailing slash, although the address was built without
  // doubling it.
  auto st = stats_of(backend, fake.base() + "/", "VEK_TEST_KEY");
  EXPECT_EQ(st.total_requests, 1u);
  EXPECT_EQ(st.successes, 1u);
  EXPECT_EQ(st.in_flight, 0u);
  // Each division rounds down by itself: `Be brief` gives 2 and `Say hello` gives 2, so 4 in all.
  EXPECT_EQ(st.total_input_tokens, (8 / 4) + (9 / 4));  // the message contents' bytes / 4
}

TEST(RemoteRequest, AnthropicRequestAndAnswer) {
  EnvVar key("VEK_TEST_KEY", "ak-1");
  FakeProvider fake(route("/v1/messages", json_answer(
      R"({"content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_9","name":"read","input":{"path":"/x"}}],)"
      R"("usage":{"input_tokens":10,"output_tokens":5}})")));
  RemoteBackend backend;
  auto model = remote_model(fake.base(), ApiProtocol::anthropic);
  RemoteRequest req;
  // Does not reach the provider: with `messages` given, the list is built from them, and the body
  // below holds no `p`.
  req.prompt = "p";
  // The system message leaves the list and becomes the body's `system` field, written as a block
  // so that it can carry the cache mark.
  req.messages = std::vector<records::Message>{{records::Message::System{"S"}}, {records::Message::User{"u"}}};
  req.tools = std::vector<Value>{parse(R"({"name":"read"})")};
  // Stays below the 4096 that is sent as max_tokens when the request names no limit.
  req.thinking_budget = 2048;
  req.cache_control = true;
  auto r = run(backend.execute_request(model, req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hi");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "toolu_9");
  EXPECT_EQ(r->usage->total_tokens, 15u);
  EXPECT_EQ(r->usage->context_window, 0u);
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].only({"x-api-key", "anthropic-version", "anthropic-beta", "Content-Type"}),
            (http::Headers{{"x-api-key", "ak-1"},
                           {"anthropic-version", "2023-06-01"},
                           {"anthropic-beta", "prompt-caching-2024-07-31"},
                           {"Content-Type", "application/json"}}));
  // `cache_control` marks both the system block and the tool. The tool came with a name only, so
  // the handler fills in an empty description and a minimal input schema.
  EXPECT_EQ(s[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"model-x",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],)"
            R"("thinking":{"budget_tokens":2048,"type":"enabled"},"tool_choice":{"type":"auto"},)"
            R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"","input_schema":{"type":"object"},"name":"read"}]})");
}

TEST(RemoteRequest, GeminiAddressCarriesTheKeyButLogsDoNot) {
  EnvVar key("VEK_TEST_KEY", "gk-secret");
  FakeProvider fake(route("/v1beta/models/gemini-x:generateContent", json_answer(
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"},{"functionCall":{"name":"f","args":{"n":1}}}]}}],)"
      R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})")));
  RemoteBackend backend;
  // Two trailing slashes, to show that both are dropped: the path the fake receives starts with a
  // single one.
  auto model = remote_model(fake.base() + "//", ApiProtocol::google);
  model.name = "gemini-x";
  RemoteRequest req;
  req.prompt = "describe";
  req.images = std::vector<records::ContentBlock>{{records::ContentBlock::VideoPath{"/v/c.mp4", 1.0f, 4u}}};
  // A negative temperature means that none is set, so generationConfig below holds just the token
  // limit.
  req.temperature = -1;
  req.max_tokens = 50;
  // Must exist before the request runs, to catch what it logs.
  log::CaptureSink sink;
  auto r = run(backend.execute_request(model, req));
  ASSERT_TRUE(r) << r.error().text();
  // The text parts are joined with a line break. The function call arrives without an id in this
  // protocol, and none is made up for it.
  EXPECT_EQ(r->text, "a\nb");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_FALSE(r->tool_calls[0].id);
  EXPECT_EQ(r->usage->total_tokens, 5u);
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  // What goes over the wire carries the real key; the same address in the log, checked below, ends
  // in `***`.
  EXPECT_EQ(s[0].path, "/v1beta/models/gemini-x:generateContent?key=gk-secret");
  EXPECT_EQ(s[0].only({"Content-Type", "Authorization", "x-api-key", "api-key"}),
            (http::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(s[0].body,
            R"({"contents":[{"parts":[{"text":"describe"},{"fileData":{"fileUri":"file:///v/c.mp4","mimeType":"video/mp4"}}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":50}})");
  // Keeps the loop from passing for nothing: if no record had a `url` field, the checks on the
  // masked address would not have run at all.
  bool saw_url = false;
  for (const auto& rec : sink.records()) {
    EXPECT_EQ(rec.message.find("gk-secret"), std::string::npos);
    for (const auto& f : rec.fields) {
      EXPECT_EQ(f.value.find("gk-secret"), std::string::npos) << f.key;
      if (f.key == "url") {
        saw_url = true;
        EXPECT_EQ(f.value, fake.base() + "/v1beta/models/gemini-x:generateContent?key=***");
        EXPECT_EQ(rec.span, "inference.remote_call");
        EXPECT_EQ(rec.message, "protocol handler request");
      }
    }
  }
  EXPECT_TRUE(saw_url);
}

TEST(RemoteRequest, AzureAddressAndKeyHeader) {
  EnvVar key("VEK_TEST_KEY", "az-1");
  FakeProvider fake(route("/openai/deployments/dep-1/chat/completions",
                          json_answer(R"({"choices":[{"message":{"content":"ok"}}]})")));
  RemoteBackend backend;
  auto model = remote_model(fake.base() + "//", ApiProtocol::azure_open_ai);
  model.name = "dep-1";
  auto r = run(backend.execute_request(model, RemoteRequest{.prompt = "p"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "ok");
  // The answer has no usage block, and `remote_call` fills in the context window only where there
  // is one.
  EXPECT_FALSE(r->usage);
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  // The source names no version, so the handler's default stands in the query. The second model
  // names its own, which takes the default's place.
  EXPECT_EQ(s[0].path, "/openai/deployments/dep-1/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(s[0].only({"api-key", "Authorization"}), (http::Headers{{"api-key", "az-1"}}));

  auto versioned = remote_model(fake.base(), ApiProtocol::azure_open_ai, "VEK_TEST_KEY", "2025-01-01");
  versioned.name = "dep-1";
  // The route lists a single answer and gives it to this second request too.
  ASSERT_TRUE(run(backend.execute_request(versioned, RemoteRequest{.prompt = "p"})));
  EXPECT_EQ(seen(fake)[1].path, "/openai/deployments/dep-1/chat/completions?api-version=2025-01-01");
}

TEST(RemoteRequest, OllamaAndVllmGoWithoutKeys) {
  FakeProvider fake(route("/v1/chat/completions", json_answer(R"({"choices":[{"message":{"content":"local"}}]})")));
  RemoteBackend backend;
  ModelSchema ollama = remote_model("", ApiProtocol::open_ai_compat);
  ollama.source.kind = ModelSource::Ollama{"llama3", fake.base()};
  auto r = run(backend.execute_request(ollama, RemoteRequest{.prompt = "p"}));
  ASSERT_TRUE(r) << r.error().text();
  ModelSchema vllm = ollama;
  // An Ollama source names just the server and the path is added to it, while this endpoint
  // already holds the full path. Both end at the same route.
  vllm.source.kind = ModelSource::VllmMlx{fake.base() + "/v1/chat/completions", "served-name"};
  ASSERT_TRUE(run(backend.execute_request(vllm, RemoteRequest{.prompt = "p"})));
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 2u);
  // The header is still sent, with nothing after the scheme, because the key is empty.
  EXPECT_EQ(s[0].only({"Authorization"}), (http::Headers{{"Authorization", "Bearer "}}));
  // An Ollama request carries the schema's name and not `llama3`, whereas the VllmMlx one below
  // carries the served name from its source.
  EXPECT_NE(s[0].body.find(R"("model":"model-x")"), std::string::npos);
  EXPECT_NE(s[1].body.find(R"("model":"served-name")"), std::string::npos);
  // Neither request registered an endpoint: `api_key` returns before it gets to the pool.
  EXPECT_TRUE(run(backend.all_stats()).empty());
}

TEST(RemoteRequest, RefusalsBeforeAnyKeyIsTaken) {
  EnvVar key("VEK_TEST_KEY", "k");
  FakeProvider fake(route("/v1/chat/completions", json_answer("{}")));
  RemoteBackend backend;
  auto model = remote_model(fake.base(), ApiProtocol::open_ai_compat);
  RemoteRequest video;
  video.prompt = "p";
  // Both blocks sit in one message, and the refusal names video because it is tested first. The
  // audio case below puts its block in `images` instead, so both places that are searched get
  // covered.
  video.messages = std::vector<records::Message>{
      {records::Message::UserMultimodal{{records::ContentBlock{records::ContentBlock::VideoUrl{"https://v", {}, {}}},
                                         records::ContentBlock{records::ContentBlock::AudioUrl{"https://a", {}}}}}}};
  auto r = run(backend.execute_request(model, video));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "mode video-content-block not implemented on backend openai: this remote protocol has no native video input "
            "path; route to a provider that implements ProtocolHandler::supports_video() (Gemini)");
  RemoteRequest audio;
  audio.images = std::vector<records::ContentBlock>{{records::ContentBlock::AudioBase64{"AA", "audio/wav", {}}}};
  auto a = run(backend.execute_request(remote_model(fake.base(), ApiProtocol::anthropic), audio));
  EXPECT_EQ(a.error().text(),
            "mode audio-content-block not implemented on backend anthropic: this remote protocol has no native audio "
            "input path; route to a provider that implements ProtocolHandler::supports_audio() (Gemini)");
  // Shows the order inside `execute_request`: the key lookup would have registered the endpoint,
  // so empty statistics mean that the refusal came first.
  EXPECT_TRUE(run(backend.all_stats()).empty());
  EXPECT_TRUE(seen(fake).empty());

  ModelSchema mlx = model;
  // This source is neither remote nor one of the servers that need no key. `execute_request` stops
  // at the endpoint and `api_key` at its own check, both with the same text.
  mlx.source.kind = ModelSource::Mlx{"repo", std::nullopt};
  EXPECT_EQ(run(backend.execute_request(mlx, RemoteRequest{})).error().text(),
            "inference failed: model test/model is not remote");
  EXPECT_EQ(run(backend.api_key(mlx, "")).error().text(), "inference failed: model test/model is not remote");

  // None of the two variables is set, so the second try in `api_key` is skipped as well. The
  // message lists the main variable first and then the additional one.
  auto nokey = remote_model(fake.base(), ApiProtocol::open_ai_compat, "VEK_TEST_UNSET");
  std::get<ModelSource::RemoteApi>(nokey.source.kind).api_key_envs = {"VEK_TEST_UNSET_2"};
  EXPECT_EQ(run(backend.execute_request(nokey, RemoteRequest{})).error().text(),
            "inference failed: no API keys available for endpoint " + fake.base() +
                R"( (checked env vars: ["VEK_TEST_UNSET", "VEK_TEST_UNSET_2"]))");
}

TEST(RemoteRequest, RefusedAnswersAndTheirAccounting) {
  // The body of the first case does not contain `429`, so its status alone makes it a rate limit;
  // the 503 is one through its body alone. The redirect comes back as a plain 302 with an empty
  // body.
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    // In each case one of the two is 1 and the other 0, as a refusal is counted in one way only.
    uint64_t rate_limits, failures;
  } cases[] = {
      {"429 without retry-after", json_answer(R"({"error":"slow down"})", 429),
       R"(inference failed: API returned 429 Too Many Requests: {"error":"slow down"})", 1, 0},
      {"429 with retry-after",
       R"({"status": 429, "headers": [["Retry-After", "30"]], "body": "rate limit 429"})",
       "inference failed: API returned 429 Too Many Requests: rate limit 429", 1, 0},
      {"401", json_answer("bad key", 401), "inference failed: API returned 401 Unauthorized: bad key", 0, 1},
      {"503 exhausted", json_answer(R"({"status":"RESOURCE_EXHAUSTED"})", 503),
       R"(inference failed: API returned 503 Service Unavailable: {"status":"RESOURCE_EXHAUSTED"})", 1, 0},
      {"500", json_answer("oops", 500), "inference failed: API returned 500 Internal Server Error: oops", 0, 1},
      {"redirect is not followed", R"({"redirect": "http://127.0.0.1:9/elsewhere"})",
       "inference failed: API returned 302 Found: ", 0, 1},
  };
  // A new fake and a new backend for each case keep the counts apart and stop the cool-down of one
  // case from blocking the key in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar key("VEK_TEST_KEY", "k");
    FakeProvider fake(route("/v1/chat/completions", c.answer));
    RemoteBackend backend;
    auto r = run(backend.execute_request(remote_model(fake.base(), ApiProtocol::open_ai_compat), RemoteRequest{.prompt = "p"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    auto st = stats_of(backend, fake.base(), "VEK_TEST_KEY");
    EXPECT_EQ(st.rate_limits, c.rate_limits);
    EXPECT_EQ(st.failures, c.failures);
    EXPECT_EQ(st.in_flight, 0u);
    // One request for each call: a refusal is not retried.
    EXPECT_EQ(seen(fake).size(), 1u);
  }
}

TEST(RemoteRequest, UnparsableSuccessCountsAsSuccess) {
  EnvVar key("VEK_TEST_KEY", "k");
  FakeProvider fake(route("/v1/chat/completions", json_answer("not json")));
  RemoteBackend backend;
  auto r = run(backend.execute_request(remote_model(fake.base(), ApiProtocol::open_ai_compat), RemoteRequest{.prompt = "p"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("inference failed: parse response: ")) << r.error().text();
  auto st = stats_of(backend, fake.base(), "VEK_TEST_KEY");
  // The success is booked on the 200 status, before the parser sees the body and rejects it.
  EXPECT_EQ(st.successes, 1u);
  EXPECT_EQ(st.in_flight, 0u);
}

TEST(RemoteRequest, TimeoutsAndTransportErrorsGiveTheKeyBack) {
  EnvVar key("VEK_TEST_KEY", "k");
  // `/slow` holds back its head for 5 s, while `/stall` sends the head and a scrap of the body and
  // then goes quiet, so each runs into a different one of the two 300 ms limits. Separate base
  // paths are separate endpoints to the pool, with counts of their own.
  FakeProvider fake(R"({"routes": {"/slow/v1/chat/completions": [{"delay": 5, "body": "{}"}],)"
                    R"("/stall/v1/chat/completions": [{"chunks": [{"data": "{\"choi"}], "stall": 5}]}})");
  RemoteSettings settings;
  settings.response_timeout = 300ms;
  settings.body_read_timeout = 300ms;
  RemoteBackend backend(settings);
  auto slow = run(backend.execute_request(remote_model(fake.base() + "/slow", ApiProtocol::open_ai_compat), RemoteRequest{}));
  EXPECT_EQ(slow.error().text(), "inference failed: request timed out after 0.3s (async runtime safety time-out)");
  auto stall = run(backend.execute_request(remote_model(fake.base() + "/stall", ApiProtocol::open_ai_compat), RemoteRequest{}));
  EXPECT_EQ(stall.error().text(), "inference failed: response body read timed out after 0.3s");
  // Nothing listens on the port of a finished fake.
  std::string dead;
  {
    FakeProvider gone(route("/x", "{}"));
    dead = gone.base();
  }
  auto refused = run(backend.execute_request(remote_model(dead, ApiProtocol::open_ai_compat), RemoteRequest{}));
  EXPECT_TRUE(refused.error().text().starts_with("inference failed: HTTP error: ")) << refused.error().text();
  for (const auto& endpoint : {fake.base() + "/slow", fake.base() + "/stall", dead}) {
    auto st = stats_of(backend, endpoint, "VEK_TEST_KEY");
    // Shows that a key was really taken for this endpoint, so the zeros below belong to a real
    // entry and not to the default one that `stats_of` gives for an unknown endpoint.
    EXPECT_EQ(st.total_requests, 1u) << endpoint;
    EXPECT_EQ(st.in_flight, 0u) << endpoint;
    // Given back without a verdict: the exchange neither succeeded nor told anything about the
    // key.
    EXPECT_EQ(st.successes + st.failures + st.rate_limits, 0u) << endpoint;
  }
  // A key that cannot be a header value is never sent.
  EnvVar bad("VEK_TEST_KEY", "a\nb");
  // A new backend starts with an empty pool and so picks up the changed variable. The line break
  // in the key makes the header invalid, and the error names the header but not its value.
  RemoteBackend fresh;
  auto invalid = run(fresh.execute_request(remote_model(fake.base() + "/slow", ApiProtocol::open_ai_compat), RemoteRequest{}));
  EXPECT_EQ(invalid.error().text(), "inference failed: HTTP error: invalid value for header Authorization");
}

TEST(RemoteRequest, TlsWithTheTestCertificate) {
  EnvVar key("VEK_TEST_KEY", "k");
  // Declared before the fake that uses the certificate files in it, so the directory is removed
  // after the fake is gone.
  testing::TempDir dir;
  testing::make_self_signed(dir.path());
  FakeProvider fake(route("/v1/chat/completions", json_answer(R"({"choices":[{"message":{"content":"secure"}}]})")), dir.path());
  auto model = remote_model(fake.base("https"), ApiProtocol::open_ai_compat);
  // With default settings the self-signed certificate has no known issuer, so the connection fails
  // and surfaces as a transport error. Below, the same certificate is named as the authority and
  // the same request passes.
  RemoteBackend untrusting;
  auto refused = run(untrusting.execute_request(model, RemoteRequest{}));
  EXPECT_TRUE(refused.error().text().starts_with("inference failed: HTTP error: ")) << refused.error().text();
  RemoteSettings settings;
  settings.client.ca_file = (dir.path() / "cert.pem").string();
  RemoteBackend trusting(settings);
  auto r = run(trusting.execute_request(model, RemoteRequest{}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "secure");
}

// ---- streams ----

struct Collected {
  std::string error;
  std::vector<StreamEvent> events;
  std::string text;
  std::vector<records::ToolCall> calls;
};

// An error item does not end the loop; it runs until the channel ends, so anything sent after an
// error would show up in `events`. The text and the tool calls are put together from the single
// deltas.
boost::asio::awaitable<Collected> collect(StreamReceiver rx) {
  Collected c;
  ToolCallAccumulator acc;
  while (auto item = co_await rx.recv()) {
    if (!*item) {
      c.error = item->error().text();
      continue;
    }
    // Has to come before the next line, which moves the event away.
    acc.push_delta(**item);
    c.events.push_back(std::move(**item));
  }
  std::tie(c.text, c.calls) = std::move(acc).finish();
  co_return c;
}

// Opening and reading are two separate runs, so the reader task started in the first has to live
// on into the second. `error` is written only when the opening fails; a failure inside the stream
// ends up in Collected::error.
Collected stream(RemoteBackend& backend, const ModelSchema& model, StreamRequest req, std::string* error = nullptr) {
  auto rx = run(backend.execute_stream_request(model, std::move(req)));
  if (!rx) {
    if (error != nullptr) *error = rx.error().text();
    return Collected{"open failed: " + rx.error().text(), {}, {}, {}};
  }
  return run(collect(std::move(*rx)));
}

TEST(RemoteStream, OpenAiEventsToolCallsAndRequest) {
  EnvVar key("VEK_TEST_KEY", "sk-s");
  std::string euro = "\xE2\x82\xAC";
  std::string c1 = R"(data: {"choices":[{"delta":{"content":"Price: )" + euro + R"("}}]})" "\n\n";
  // Ends in CRLF pairs while the events around it end in plain line feeds: the parser has to take
  // both in one stream. The last piece also holds a comment line, which carries no data.
  std::string c2 = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"calc","arguments":"{\"x\""}}]}}]})" "\r\n\r\n";
  std::string c3 = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]}}]})" "\n\n: keep-alive\n\ndata: [DONE]\n\n";
  std::string all = c1 + c2 + c3;
  // Split inside the euro sign and inside the second chunk's JSON.
  size_t cut1 = all.find(euro) + 1;
  // The first cut falls after one of the euro sign's three bytes, the second 30 bytes into the
  // second event. The first lies inside `c1` and the second behind it, so the length of the middle
  // piece stays positive.
  size_t cut2 = c1.size() + 30;
  // Base64, because a piece cut inside a character is not valid UTF-8 and cannot stand in a JSON
  // string. The delays hold the pieces apart so that they do not arrive as one.
  json::Array chunks{Value::object({{"b64", base64_encode(all.substr(0, cut1))}}),
                     Value::object({{"b64", base64_encode(all.substr(cut1, cut2 - cut1))}, {"delay", 0.05}}),
                     Value::object({{"b64", base64_encode(all.substr(cut2))}, {"delay", 0.05}})};
  FakeProvider fake(route("/v1/chat/completions", text_of(Value::object({{"chunks", Value(std::move(chunks))}}))));
  RemoteBackend backend;
  auto model = remote_model(fake.base() + "/", ApiProtocol::open_ai_compat);
  StreamRequest req;
  req.prompt = "p";
  req.context = "sys";
  req.tools = std::vector<Value>{parse(R"({"name":"calc"})")};
  // Zero is a real temperature and goes out as 0.0, unlike the -1 in the Anthropic test, which
  // leaves the key out.
  req.temperature = 0;
  req.max_tokens = 99;
  auto c = stream(backend, model, req);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.text, "Price: " + euro);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].id, "call_a");
  EXPECT_EQ(c.calls[0].name, "calc");
  // Joined from `{"x"` and `:2}`, neither of which is JSON by itself. The second piece has no id
  // or name, so its index 0 is what ties it to the call.
  EXPECT_EQ(text_of(Value(c.calls[0].arguments)), R"({"x":2})");
  EXPECT_EQ(c.events.size(), 4u);
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, "/v1/chat/completions");
  EXPECT_EQ(s[0].only({"Authorization", "Content-Type"}),
            (http::Headers{{"Authorization", "Bearer sk-s"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(s[0].body,
            R"({"max_tokens":99,"messages":[{"content":"sys","role":"system"},{"content":"p","role":"user"}],"model":"model-x",)"
            R"("stream":true,"temperature":0.0,"tool_choice":"auto","tools":[{"function":{"name":"calc"},"type":"function"}]})");
  auto st = stats_of(backend, fake.base() + "/", "VEK_TEST_KEY");
  EXPECT_EQ(st.in_flight, 0u);
  EXPECT_EQ(st.successes, 1u);
}

TEST(RemoteStream, AnthropicEventsAndRequest) {
  EnvVar key("VEK_TEST_KEY", "ak-s");
  // The text comes in two halves with a ping between them that must add nothing, and the tool
  // call's arguments are split after `{"p":`. The tool block has index 1, apart from the text
  // block at 0.
  FakeProvider fake(route("/v1/messages", sse_answer({
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n",
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n",
      "event: ping\ndata: {\"type\":\"ping\"}\n\nevent: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n",
      "event: content_block_start\ndata: {\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"read\"}}\n\n",
      "event: content_block_delta\ndata: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"p\\\":\"}}\n\n",
      "event: content_block_delta\ndata: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"/a\\\"}\"}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"})));
  RemoteBackend backend;
  StreamRequest req;
  req.prompt = "p";
  req.context = "sys";
  req.tools = std::vector<Value>{parse(R"({"name":"read"})")};
  req.temperature = -1;
  auto c = stream(backend, remote_model(fake.base(), ApiProtocol::anthropic), req);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.text, "Hello");
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].id, "toolu_1");
  EXPECT_EQ(text_of(Value(c.calls[0].arguments)), R"({"p":"/a"})");
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].only({"x-api-key", "anthropic-version", "anthropic-beta", "Content-Type"}),
            (http::Headers{{"x-api-key", "ak-s"},
                           {"anthropic-version", "2023-06-01"},
                           {"anthropic-beta", "prompt-caching-2024-07-31"},
                           {"Content-Type", "application/json"}}));
  // Differs from the whole request: the system text is a plain string and nothing carries a cache
  // mark, although the beta header is sent here too. No temperature appears, because -1 means
  // unset.
  EXPECT_EQ(s[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"p","role":"user"}],"model":"model-x","stream":true,"system":"sys",)"
            R"("tools":[{"description":"","input_schema":{"type":"object"},"name":"read"}]})");
}

TEST(RemoteStream, AzureAddressAndBodyWithoutModel) {
  EnvVar key("VEK_TEST_KEY", "az");
  FakeProvider fake(route("/openai/deployments/dep/chat/completions",
                          sse_answer({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"})));
  RemoteBackend backend;
  auto model = remote_model(fake.base() + "/", ApiProtocol::azure_open_ai);
  model.name = "dep";
  // `tool_choice` is given without tools and therefore stays out of the body. The model stays out
  // too, since the deployment in the path already names it.
  auto c = stream(backend, model, StreamRequest{.prompt = "p", .tool_choice = "required", .temperature = 0.5});
  EXPECT_EQ(c.text, "ok");
  auto s = seen(fake);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, "/openai/deployments/dep/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(s[0].only({"api-key"}), (http::Headers{{"api-key", "az"}}));
  EXPECT_EQ(s[0].body, R"({"max_tokens":4096,"messages":[{"content":"p","role":"user"}],"stream":true,"temperature":0.5})");
}

TEST(RemoteStream, FailuresBeforeTheStream) {
  EnvVar key("VEK_TEST_KEY", "k");
  FakeProvider fake(R"({"routes": {"/v1/chat/completions": [{"status": 401, "body": "who are you"}],)"
                    R"("/late/v1/chat/completions": [{"delay": 5, "body": ""}]}})");
  RemoteSettings settings;
  settings.stream_response_timeout = 300ms;
  RemoteBackend backend(settings);
  std::string err;
  // Opening fails each time in this test, so `err` is overwritten by each call and can be checked
  // right after it.
  stream(backend, remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{.prompt = "p"}, &err);
  EXPECT_EQ(err, "inference failed: API returned 401 Unauthorized: who are you");
  stream(backend, remote_model(fake.base() + "/late", ApiProtocol::open_ai_compat), StreamRequest{.prompt = "p"}, &err);
  EXPECT_EQ(err, "inference failed: stream request timed out after 0.3s (async runtime safety time-out)");
  auto google = remote_model(fake.base() + "/g", ApiProtocol::google);
  // The handler refuses in `stream_request`, when the key has already been taken. That is why `/g`
  // shows one request in the statistics below although nothing was sent.
  stream(backend, google, StreamRequest{.prompt = "p"}, &err);
  EXPECT_EQ(err, "inference failed: streaming not supported for Google protocol");
  stream(backend, remote_model(fake.base() + "/v", ApiProtocol::anthropic),
         StreamRequest{.prompt = "p", .content_blocks = std::vector<records::ContentBlock>{
                                          {records::ContentBlock::VideoBase64{"VV", "video/mp4", {}, {}}}}},
         &err);
  EXPECT_EQ(err,
            "mode video-content-block not implemented on backend anthropic: this remote protocol has no native video "
            "input path; route to a provider that implements ProtocolHandler::supports_video() (Gemini)");
  // Every key taken was given back; the refused ones were counted.
  for (const auto& [endpoint, list] : run(backend.all_stats()))
    for (const auto& st : list) EXPECT_EQ(st.in_flight, 0u) << endpoint;
  // The 401 counts against the key; the late answer on the other endpoint does not.
  EXPECT_EQ(stats_of(backend, fake.base(), "VEK_TEST_KEY").failures, 1u);
  EXPECT_EQ(stats_of(backend, fake.base() + "/g", "VEK_TEST_KEY").total_requests, 1u);
  // The 401 and the late request reached the fake. The other two were refused before anything was
  // sent.
  EXPECT_EQ(seen(fake).size(), 2u);
}

TEST(RemoteStream, StalledOrBrokenStreamsEndWithAnError) {
  EnvVar key("VEK_TEST_KEY", "k");
  const std::string part = "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string error_prefix;
  } cases[] = {
      {"stall", sse_answer({part}, R"("stall": 10)"), "inference failed: stream stalled: no data for 300 ms"},
      {"broken", sse_answer({part, "data: {\"choi"}, R"("abort": true)"), "inference failed: stream broken: "},
      {"error event", sse_answer({part, "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}),
       "inference failed: provider reported an error in the stream: {\"error\":{\"message\":\"overloaded\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(route("/v1/chat/completions", c.answer));
    RemoteSettings settings;
    // Short enough to end the stall case quickly; the other two cases end by themselves before it
    // matters.
    settings.stream_idle_timeout = 300ms;
    RemoteBackend backend(settings);
    auto start = std::chrono::steady_clock::now();
    auto got = stream(backend, remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{.prompt = "p"});
    // The fake would stay quiet for 10 s, so an end within 5 s shows that the idle limit closed
    // the stream.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Only the beginning is compared, because a broken connection adds the transport's own words
    // after it.
    EXPECT_TRUE(got.error.starts_with(c.error_prefix)) << got.error;
    EXPECT_EQ(got.text, "partial");  // what came before the failure still arrived first
  }
  // An Anthropic error event ends the stream with an error too.
  FakeProvider fake(route("/v1/messages", sse_answer({
      "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"})));
  RemoteBackend backend;
  auto got = stream(backend, remote_model(fake.base(), ApiProtocol::anthropic), StreamRequest{.prompt = "p"});
  EXPECT_EQ(got.error,
            R"(inference failed: provider reported an error in the stream: {"type":"error","error":{"type":"overloaded_error"}})");
}

TEST(RemoteStream, AnswersEndAtTheirEndAndStreamsWithoutOneFail) {
  EnvVar key("VEK_TEST_KEY", "k");
  const std::string part = "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n\n";
  // 200 events against the limit of 50 set below: the listener gets 50 of them and then the error,
  // hence the text of 50 letters.
  std::vector<std::string> endless(200, part);
  // The first case also sends an event after `[DONE]`, and the text `t` shows that it is ignored.
  // The last two bodies have no `data:` lines, so even a well-formed whole answer counts as a
  // stream without events.
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    std::string text;
  } cases[] = {
      // The provider keeps the body open after its answer: the reader does not wait for it.
      {"done then silence", sse_answer({part, "data: [DONE]\n\n", part}, R"("stall": 10)"), "", "t"},
      {"endless", sse_answer(endless, R"("stall": 10)"), "inference failed: stream of more than 50 events",
       std::string(50, 't')},
      {"whole answer", R"({"body": "{\"choices\":[{\"message\":{\"content\":\"whole\"}}]}"})",
       "inference failed: stream ended without an event of the provider's protocol", ""},
      {"garbage", R"({"body": "garbage"})", "inference failed: stream ended without an event of the provider's protocol",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(route("/v1/chat/completions", c.answer));
    RemoteSettings settings;
    settings.stream_limits.max_events = 50;
    RemoteBackend backend(settings);
    auto start = std::chrono::steady_clock::now();
    auto got = stream(backend, remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{.prompt = "p"});
    // Two of the cases leave the body open for 10 s, so this fails if the reader waits for the
    // provider after an end or a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(RemoteStream, SlowButLiveStreamsAreNotCut) {
  EnvVar key("VEK_TEST_KEY", "k");
  // Five pieces, each 0.2 s after the one before, make a body of about 1 s.
  json::Array chunks;
  for (int i = 0; i < 5; ++i)
    chunks.push_back(Value::object({{"data", "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n\n"}, {"delay", 0.2}}));
  FakeProvider fake(route("/v1/chat/completions", text_of(Value::object({{"chunks", Value(std::move(chunks))}}))));
  RemoteSettings settings;
  settings.stream_idle_timeout = 600ms;  // longer than each silence, shorter than the whole body
  RemoteBackend backend(settings);
  auto c = stream(backend, remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{.prompt = "p"});
  // The body ends without `[DONE]`, which is no error once events have come.
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.text, "ttttt");
}

TEST(RemoteStream, RefusedStreamsCountLikeWholeRequests) {
  // The comma makes two keys of one variable, labelled with their index as in `VEK_TEST_KEY[0]`. A
  // variable with a single key keeps its bare name as the label, as in the other tests.
  EnvVar key("VEK_TEST_KEY", "k1,k2");
  // The two answers are served in order: the first request gets the 429, the second the 529.
  FakeProvider fake(route("/v1/messages", R"({"status": 429, "headers": [["Retry-After", "5"]], "body": "slow down"},)"
                                          R"({"status": 529, "body": "{\"type\":\"overloaded_error\"}"})"));
  RemoteBackend backend;
  auto model = remote_model(fake.base(), ApiProtocol::anthropic);
  std::string err;
  stream(backend, model, StreamRequest{.prompt = "p"}, &err);
  EXPECT_EQ(err, "inference failed: API returned 429 Too Many Requests: slow down");
  stream(backend, model, StreamRequest{.prompt = "p"}, &err);
  // The fake's 529 has no reason phrase in the message, so the number is followed directly by the
  // body. Neither the status nor the body marks a rate limit, so this one counts as a failure.
  EXPECT_EQ(err, R"(inference failed: API returned 529: {"type":"overloaded_error"})");
  auto first = stats_of(backend, fake.base(), "VEK_TEST_KEY[0]");
  auto second = stats_of(backend, fake.base(), "VEK_TEST_KEY[1]");
  EXPECT_EQ(first.rate_limits, 1u);  // cooling down: the second request went to the other key
  EXPECT_EQ(second.total_requests, 1u);
  EXPECT_EQ(second.failures, 1u);
  // Both refusals ended their leases, so no key is left marked as in use.
  EXPECT_EQ(first.in_flight + second.in_flight, 0u);
}

TEST(RemoteStream, DroppingTheReceiverStopsTheReader) {
  EnvVar key("VEK_TEST_KEY", "k");
  std::vector<std::string> many;
  // Far more events than the test takes: it reads one and drops the receiver, while the fake would
  // hold the body open for another 10 s.
  for (int i = 0; i < 400; ++i) many.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
  FakeProvider fake(route("/v1/chat/completions", sse_answer(many, R"("stall": 10)")));
  RemoteBackend backend;
  auto start = std::chrono::steady_clock::now();
  {
    auto rx = run(backend.execute_stream_request(remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{}));
    ASSERT_TRUE(rx);
    // The lambda captures nothing and gets the receiver as a parameter, so the coroutine does not
    // depend on the temporary lambda object. `rx` itself outlives the run.
    auto first = run([](StreamReceiver& r) -> boost::asio::awaitable<std::optional<StreamItem>> {
      co_return co_await r.recv();
    }(*rx));
    ASSERT_TRUE(first && *first);
  }
  // The reader, held back by the full channel, notices at its next send and closes the body:
  // the key pool can then serve the next request on a fresh exchange at once.
  auto again = run(backend.execute_stream_request(remote_model(fake.base(), ApiProtocol::open_ai_compat), StreamRequest{}));
  ASSERT_TRUE(again);
  // Less than the fake's 10 s of silence, so the second opening did not wait for the first body to
  // run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  SUCCEED();
}

}  // namespace
}  // namespace vek::inference
