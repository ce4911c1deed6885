// Remote request execution, whole and streamed. The blocking HTTP exchange runs on the blocking
// pool; the pool's lock is taken once per pool operation. The logging span is per thread, so it
// is opened only around the synchronous parts it must cover, never across a suspension.
#include "vek-inference/detail/remote_backend.hpp"

#include <cstdlib>

#include "vek-base/async/asio.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/remote_helpers.hpp"
#include "vek-inference/detail/request_content.hpp"

namespace vek::inference {

namespace asio = boost::asio;
using records::ModelSchema;
using records::ModelSource;
using std::chrono::milliseconds;

namespace {
constexpr std::string_view kTarget = "vek_inference::remote";
constexpr std::string_view kSpan = "inference.remote_call";
}  // namespace

// Held through shared_ptr by the backend, its leases and the jobs on the blocking pool, so a key
// given back after the backend is destroyed still finds its pool.
struct RemoteBackend::State {
  // The client is built from the member `settings`, because the parameter is already moved from.
  // This relies on `settings` being declared, and so initialised, before `client`; with the two
  // fields swapped it would read an object that does not exist yet.
  explicit State(RemoteSettings s) : settings(std::move(s)), client(settings.client) {}
  RemoteSettings settings;
  http::Client client;
  async::Guarded<KeyPool> pool;
};

namespace {

using StatePtr = std::shared_ptr<RemoteBackend::State>;

// Runs `fn(pool)` under the pool's lock; `fn` captures by reference only.
template <class F>
auto with_pool(RemoteBackend::State& s, F fn) -> asio::awaitable<std::invoke_result_t<F&, KeyPool&>> {
  auto pool = co_await s.pool.lock();
  if constexpr (std::is_void_v<std::invoke_result_t<F&, KeyPool&>>) {
    fn(*pool);
  } else {
    co_return fn(*pool);
  }
}

// Takes everything by value, since it runs as a task of its own after the lease that started it is
// gone. The strings live in this frame, and `s` keeps the pool alive until the release is done.
asio::awaitable<void> release_later(StatePtr s, std::string endpoint, std::string label) {
  co_await with_pool(*s, [&](KeyPool& p) { p.release(endpoint, label); });
}

// One acquisition: finished by exactly one report; one that is left unfinished (an exception, a
// cancelled request) is given back when the lease goes.
class KeyLease {
 public:
  // An empty label means that no key came from the pool, as for Ollama and VllmMlx: the lease
  // starts closed and its reports do nothing. `open_` has to read the member `label_`, as the
  // parameter is moved from, and so must stay declared after it.
  KeyLease(StatePtr s, std::string endpoint, std::string label)
      : s_(std::move(s)), endpoint_(std::move(endpoint)), label_(std::move(label)), open_(!label_.empty()) {}
  // A copy would report or give back the same acquisition a second time.
  KeyLease(const KeyLease&) = delete;
  KeyLease& operator=(const KeyLease&) = delete;
  // A destructor cannot wait for the pool's lock, so the release goes to a separate task. The key
  // counts as in flight until that task has run.
  ~KeyLease() {
    if (open_) async::spawn(release_later(s_, endpoint_, label_));
  }

  // The exchange closes the lease before the first suspension, so a second report, or the
  // destructor, finds it closed and does nothing. The last argument is the output token count,
  // passed as 0 here.
  asio::awaitable<void> success(uint64_t latency_ms, uint64_t input_tokens) {
    if (!std::exchange(open_, false)) co_return;
    co_await with_pool(*s_, [&](KeyPool& p) { p.record_success(endpoint_, label_, latency_ms, input_tokens, 0); });
  }
  asio::awaitable<void> failure(bool rate_limited) {
    if (!std::exchange(open_, false)) co_return;
    co_await with_pool(*s_, [&](KeyPool& p) { p.record_failure(endpoint_, label_, rate_limited); });
  }
  asio::awaitable<void> release() {
    if (!std::exchange(open_, false)) co_return;
    co_await with_pool(*s_, [&](KeyPool& p) { p.release(endpoint_, label_); });
  }

 private:
  StatePtr s_;
  std::string endpoint_;
  std::string label_;
  bool open_;
};

// Stops at the first block that passes `test`. Of the messages only the UserMultimodal kind is
// searched, and an absent optional counts as an empty list.
bool any_block(const std::optional<std::vector<records::ContentBlock>>& blocks,
               const std::optional<std::vector<records::Message>>& messages,
               bool (*test)(const records::ContentBlock&)) {
  if (blocks)
    for (const auto& b : *blocks)
      if (test(b)) return true;
  if (messages)
    for (const auto& m : *messages)
      if (const auto* mm = std::get_if<records::Message::UserMultimodal>(&m.kind))
        for (const auto& b : mm->content)
          if (test(b)) return true;
  return false;
}

// The unsupported-content error of a handler, when the request holds content it cannot take.
std::optional<InferenceError> content_check(const ProtocolHandler& h,
                                            const std::optional<std::vector<records::ContentBlock>>& blocks,
                                            const std::optional<std::vector<records::Message>>& messages) {
  // Video is tested before audio, so a request that holds both is refused for its video.
  if (!h.supports_video() && any_block(blocks, messages, &is_video_block))
    return InferenceError::mode_not_implemented(remote_errors::video_mode, h.name(), remote_errors::video_detail);
  if (!h.supports_audio() && any_block(blocks, messages, &is_audio_block))
    return InferenceError::mode_not_implemented(remote_errors::audio_mode, h.name(), remote_errors::audio_detail);
  return std::nullopt;
}

// Where a request of `schema` goes with `key`; valid while both live.
RequestTarget target_of(const ModelSchema& schema, const RemoteEndpoint& endpoint, const AcquiredKey& key) {
  RequestTarget t{endpoint.base, key.key, std::nullopt};
  // Only a RemoteApi source can name a version. Without one the field stays empty, and the Azure
  // handler then puts its default api-version into the address.
  if (const auto* r = std::get_if<ModelSource::RemoteApi>(&schema.source.kind); r != nullptr && r->api_version)
    t.api_version = *r->api_version;
  return t;
}

// `text` with every occurrence of `secret` masked.
std::string mask(std::string text, std::string_view secret) {
  // An empty secret matches at every position, and the loop below would insert masks without end.
  if (secret.empty()) return text;
  // The search goes on 3 bytes further, just past the inserted mask, so a secret made of asterisks
  // is not found again inside its own mask. `?key=gk-secret` becomes `?key=***`.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

// A refusal for a rate limit: the body names it, or the status is 429 itself (a 429 whose body
// does not say so is a rate limit all the same and must cool the key down).
bool rate_limited(int status, std::string_view body) {
  // The body is searched whatever the status: a 503 that carries RESOURCE_EXHAUSTED counts as a
  // rate limit, a 401 with the body `bad key` does not.
  return status == 429 || body.find("429") != std::string_view::npos ||
         body.find("RESOURCE_EXHAUSTED") != std::string_view::npos;
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

asio::awaitable<http::HttpResult<std::shared_ptr<http::Response>>> open_async(StatePtr s, http::Request req,
                                                                              http::Clock::time_point deadline) {
  // A cancelled request (an outer time limit, an aborted task) stops waiting for the provider
  // at once, and the job's stop flag, which the request watches, tells the job to give up too.
  auto job = [s, req = std::make_shared<http::Request>(std::move(req)), deadline]() {
    // Asked for inside the job, because it is the running job's own flag. The request sits behind
    // a shared_ptr so that this lambda, which is not mutable, can still write to it.
    req->cancel = async::job_stop_flag();
    return s->client.open(*req, deadline);
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Shared from here on: each reading job holds a reference, so the response outlives a coroutine
  // that is cancelled in the middle of a read.
  co_return std::shared_ptr<http::Response>(std::move(*r));
}

// A whole non-streamed exchange: the head by `head_deadline`, then the body within `body_limit`
// of the head's arrival, in one trip to the blocking pool rather than one for each.
struct WholeExchange {
  std::unique_ptr<http::Response> response;
  // A failed body read lands here and not in the outer result, so the caller can tell a head that
  // never came from a body that broke off, and can name the time limit that ran out.
  http::HttpResult<std::string> body;
};

asio::awaitable<http::HttpResult<WholeExchange>> exchange_async(StatePtr s, http::Request req,
                                                                http::Clock::time_point head_deadline,
                                                                milliseconds body_limit) {
  // As in `open_async`; the response watches the same flag while the body is read.
  auto job = [s, req = std::make_shared<http::Request>(std::move(req)), head_deadline,
              body_limit]() -> http::HttpResult<WholeExchange> {
    req->cancel = async::job_stop_flag();
    auto opened = s->client.open(*req, head_deadline);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto body = (*opened)->read_all(http::Clock::now() + body_limit);
    return WholeExchange{std::move(*opened), std::move(body)};
  };
  co_return co_await async::spawn_blocking(std::move(job));
}

asio::awaitable<http::HttpResult<std::string>> read_all_async(std::shared_ptr<http::Response> resp,
                                                              http::Clock::time_point deadline) {
  // The exception may be the cancellation of this coroutine while the job is still reading. The
  // response is then told to stop, and the job's own reference keeps it alive until the read
  // returns.
  try {
    auto job = [resp, deadline]() { return resp->read_all(deadline); };
    co_return co_await async::spawn_blocking(std::move(job));
  } catch (...) {
    resp->cancel();
    throw;
  }
}

// The reader task: hands the body to its protocol's parser until it ends, fails or nobody listens.
asio::awaitable<void> read_event_stream(std::shared_ptr<http::Response> resp, async::Sender<StreamItem> tx,
                                        EventStreamParser parser, milliseconds idle_limit) {
  std::vector<StreamEvent> events;
  std::optional<InferenceError> failure;
  try {
    for (;;) {
      // One trip to the blocking pool for each chunk, so no pool thread is held while this
      // coroutine waits for the listener to take events.
      auto job = [resp]() { return resp->next_chunk(); };
      auto chunk = co_await async::spawn_blocking(std::move(job));
      if (!chunk) {
        const auto& e = chunk.error();
        failure = InferenceError::inference_failed(e.kind == http::HttpError::Kind::idle
                                                       ? remote_errors::stream_stalled(idle_limit.count())
                                                       : remote_errors::stream_broken(e.message));
        break;
      }
      if (!*chunk) {  // the body ended; an unclosed block is dropped
        // `finish` judges whether the body may end here. An OpenAI-style body that gave events and
        // then just ends is accepted, while one that gave none yields an error.
        failure = parser.finish();
        break;
      }
      events.clear();
      auto bad = parser.feed(**chunk, events);
      // Events before a failure still go out first.
      for (auto& e : events) {
        // A full channel suspends the reader here, which holds reading to the listener's pace.
        // False means that the receiver is gone, so an error in `bad` has nobody to go to and is
        // dropped too.
        if (!co_await tx.send(StreamItem(std::move(e)))) {
          resp->cancel();
          co_return;
        }
      }
      if (bad) {
        failure = std::move(bad);
        break;
      }
      // Checked before the next read: a provider may keep the connection open after `data:
      // [DONE]`, and waiting for more would turn a whole answer into a stall error.
      if (parser.complete()) break;  // the answer is whole: what follows is not waited for
    }
  } catch (...) {
    resp->cancel();
    throw;
  }
  resp->cancel();
  if (failure) {
    log::write(log::Level::warn, kTarget, {{"error", failure->message()}}, "stream ended with an error");
    co_await tx.send(StreamItem(std::unexpected(std::move(*failure))));
  }
}

}  // namespace

RemoteBackend::RemoteBackend() : RemoteBackend(RemoteSettings{}) {}
RemoteBackend::RemoteBackend(RemoteSettings settings) : s_(std::make_shared<State>(std::move(settings))) {}
RemoteBackend::~RemoteBackend() = default;

const RemoteSettings& RemoteBackend::settings() const { return s_->settings; }
http::Client& RemoteBackend::http_client() const { return s_->client; }

// Does nothing for a source other than RemoteApi or one without variables. `api_key` calls this
// before each acquisition, so registering a known endpoint again must leave its counts and
// cool-downs as they are.
asio::awaitable<void> RemoteBackend::ensure_endpoint_keys(const ModelSchema& schema) {
  const auto* r = std::get_if<ModelSource::RemoteApi>(&schema.source.kind);
  if (r == nullptr) co_return;
  auto names = schema.api_key_env_vars();
  if (names.empty()) co_return;
  std::string endpoint = r->endpoint;
  co_await with_pool(*s_, [&](KeyPool& p) { p.register_endpoint(endpoint, names); });
}

asio::awaitable<InferenceResult<AcquiredKey>> RemoteBackend::api_key(const ModelSchema& schema,
                                                                    std::string_view endpoint_view) {
  // These local servers need no key. The empty AcquiredKey has an empty label, which keeps the
  // caller's KeyLease closed and the pool's statistics untouched.
  if (std::holds_alternative<ModelSource::Ollama>(schema.source.kind) ||
      std::holds_alternative<ModelSource::VllmMlx>(schema.source.kind))
    co_return AcquiredKey{};
  const auto* r = std::get_if<ModelSource::RemoteApi>(&schema.source.kind);
  if (r == nullptr) co_return inference_failed("{}", remote_errors::not_remote(schema.id));
  std::string endpoint(endpoint_view);
  {
    co_await ensure_endpoint_keys(schema);
  }
  // Pool events of the key choice belong to the request's span.
  auto acquire = [&](KeyPool& p) {
    log::Span span(kSpan);
    return p.acquire_key(endpoint);
  };
  auto key = co_await with_pool(*s_, acquire);
  // A second try when the pool had no key to give: if the source's main variable is set, the
  // endpoint is registered with that name alone and asked once more. Each step takes the lock
  // anew, so other requests may come in between.
  if (!key && std::getenv(r->api_key_env.c_str()) != nullptr) {
    std::vector<std::string> one{r->api_key_env};
    co_await with_pool(*s_, [&](KeyPool& p) { p.register_endpoint(endpoint, one); });
    key = co_await with_pool(*s_, acquire);
  }
  if (!key) co_return inference_failed("{}", remote_errors::no_api_keys(endpoint, schema.api_key_env_vars()));
  co_return std::move(*key);
}

asio::awaitable<void> RemoteBackend::record_success(std::string endpoint, std::string label, uint64_t latency_ms,
                                                    uint64_t input_tokens, uint64_t output_tokens) {
  co_await with_pool(*s_, [&](KeyPool& p) { p.record_success(endpoint, label, latency_ms, input_tokens, output_tokens); });
}
asio::awaitable<void> RemoteBackend::record_failure(std::string endpoint, std::string label, bool rate_limited) {
  co_await with_pool(*s_, [&](KeyPool& p) { p.record_failure(endpoint, label, rate_limited); });
}
asio::awaitable<void> RemoteBackend::release_key(std::string endpoint, std::string label) {
  co_await with_pool(*s_, [&](KeyPool& p) { p.release(endpoint, label); });
}
asio::awaitable<KeyPoolStats> RemoteBackend::all_stats() {
  co_return co_await with_pool(*s_, [](KeyPool& p) { return p.all_stats(); });
}

asio::awaitable<InferenceResult<RemoteResponse>> RemoteBackend::execute_request(const ModelSchema& schema,
                                                                              RemoteRequest req) {
  // The endpoint and the content are checked before `remote_call` takes a key, so a request
  // refused here does not touch the pool.
  auto ep = remote_endpoint(schema);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  const ProtocolHandler& h = protocol_handler(ep->protocol);
  if (auto refused = content_check(h, req.images, req.messages)) co_return std::unexpected(std::move(*refused));

  // A context_length of 0 switches truncation off, and the prompt goes out as given.
  std::string prompt = schema.context_length != 0
                           ? truncate_prompt_to_context(req.prompt, req.system, req.tools, req.max_tokens,
                                                        schema.context_length)
                           : req.prompt;
  static const std::vector<records::Message> kNoMessages;
  BuiltMessages built = h.build_messages(req.messages ? *req.messages : kNoMessages, prompt, req.system, req.images);
  std::optional<std::vector<json::Value>> tools;
  if (req.tools) tools = h.build_tools(*req.tools);

  RemoteBodyRequest body;
  body.model = api_model_name(schema);
  body.messages = std::move(built.messages);
  body.system = std::move(built.system);
  body.tools = std::move(tools);
  body.temperature = req.temperature;
  body.max_tokens = req.max_tokens;
  body.thinking_budget = req.thinking_budget;
  body.stream = false;
  body.cache_control = req.cache_control;

  auto parsed = co_await remote_call(schema, body);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // A `done` call whose result is shorter than the answer gets the answer instead: `ok` becomes
  // `Hello there`. It needs the text, so it runs before the text is moved into the response.
  apply_done_rule(parsed->text, parsed->tool_calls);
  co_return RemoteResponse{std::move(parsed->text), std::move(parsed->tool_calls), parsed->usage};
}

asio::awaitable<InferenceResult<ParsedResponse>> RemoteBackend::remote_call(const ModelSchema& schema,
                                                                          const RemoteBodyRequest& request) {
  {
    log::Span span(kSpan);
    log::write(log::Level::info, kTarget, {{"model", schema.name}, {"provider", schema.provider}}, "{}", kSpan);
  }
  auto ep = remote_endpoint(schema);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  auto key = co_await api_key(schema, ep->base);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // From here on each outcome is reported through the lease; a path that leaves without a report,
  // such as an exception, falls to its destructor.
  KeyLease lease(s_, ep->base, key->label);
  const ProtocolHandler& h = protocol_handler(ep->protocol);
  const auto start = std::chrono::steady_clock::now();

  ProviderRequest pr = h.request(target_of(schema, *ep, *key), request);
  {
    log::Span span(kSpan);
    log::write(log::Level::debug, kTarget, {{"url", pr.shown_url}, {"model", request.model}},
               "protocol handler request");
  }
  // Error texts may quote the address, which holds the key for protocols like Gemini's. `pr` can
  // still be read after the send below, because only its `http` part is moved out.
  auto masked = [&](const std::string& text) { return pr.key_in_url ? mask(text, key->key) : text; };

  const auto& st = s_->settings;
  auto opened = co_await exchange_async(s_, std::move(pr.http), http::Clock::now() + st.response_timeout,
                                        st.body_read_timeout);
  if (!opened) {
    // A timeout or a transport error says nothing about the key, so it goes back with neither a
    // success nor a failure counted. The failed body read below is treated the same way.
    co_await lease.release();
    if (opened.error().kind == http::HttpError::Kind::deadline)
      co_return inference_failed("{}", remote_errors::request_timed_out(st.response_timeout.count()));
    co_return failed(opened.error().to_error(), remote_errors::http_error(masked(opened.error().message)));
  }
  const std::unique_ptr<http::Response>& resp = opened->response;
  const int status = resp->status();
  auto& raw = opened->body;
  if (!raw) {
    co_await lease.release();
    if (raw.error().kind == http::HttpError::Kind::deadline)
      co_return inference_failed("{}", remote_errors::body_read_timed_out(st.body_read_timeout.count()));
    co_return failed(raw.error().to_error(), remote_errors::read_body(masked(raw.error().message)));
  }
  std::string text = http::decode_text(*raw, resp->header("content-type"));
  // Taken once the body is in, so it covers the whole exchange; the streamed path measures up to
  // the head only.
  const uint64_t latency = ms_since(start);

  if (status >= 200 && status <= 299) {
    // Reported before parsing: the provider accepted the key, so an answer that cannot be parsed
    // still counts as a success.
    co_await lease.success(latency, estimate_message_tokens(request.messages));
    auto parsed = h.parse_response(text);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (parsed->usage) parsed->usage->context_window = schema.context_length;
    co_return std::move(*parsed);
  }
  // Redirects end up here as well, because they are not followed: a 302 counts as a failure of the
  // key.
  co_await lease.failure(rate_limited(status, text));
  co_return inference_failed("{}", remote_errors::api_returned(status, text));
}

asio::awaitable<InferenceResult<StreamReceiver>> RemoteBackend::execute_stream_request(const ModelSchema& schema,
                                                                                     StreamRequest req) {
  auto ep = remote_endpoint(schema);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  auto key = co_await api_key(schema, ep->base);
  if (!key) co_return std::unexpected(std::move(key.error()));
  KeyLease lease(s_, ep->base, key->label);
  const std::string model = api_model_name(schema);
  const ProtocolHandler& h = protocol_handler(ep->protocol);

  // Unlike in `execute_request`, the key is already taken at this point, so each refusal from here
  // on has to release it.
  if (auto refused = content_check(h, req.content_blocks, std::nullopt)) {
    co_await lease.release();
    co_return std::unexpected(std::move(*refused));
  }
  BuiltMessages built = h.build_messages({}, req.prompt, req.context, req.content_blocks);
  std::optional<std::vector<json::Value>> tools;
  if (req.tools) tools = h.build_tools(*req.tools);
  // Estimated now, because the messages are moved into the body below.
  const uint64_t input_tokens = estimate_message_tokens(built.messages);

  StreamBodyRequest body;
  body.model = model;
  body.messages = std::move(built.messages);
  body.system = std::move(built.system);
  body.tools = std::move(tools);
  body.tool_choice = std::move(req.tool_choice);
  body.temperature = req.temperature;
  body.max_tokens = req.max_tokens;
  auto pr = h.stream_request(target_of(schema, *ep, *key), std::move(body));
  if (!pr) {
    co_await lease.release();
    co_return std::unexpected(std::move(pr.error()));
  }
  // This limits the silence between pieces, not the length of the whole body: five chunks 0.2 s
  // apart pass a limit of 600 ms although together they take about 1 s.
  pr->http.idle_timeout = s_->settings.stream_idle_timeout;
  {
    log::Span span(kSpan);
    log::write(log::Level::debug, kTarget, {{"url", pr->shown_url}, {"model", model}}, "stream request");
  }
  auto masked = [&](const std::string& text) { return pr->key_in_url ? mask(text, key->key) : text; };

  const auto start = std::chrono::steady_clock::now();
  const auto& st = s_->settings;
  auto opened = co_await open_async(s_, std::move(pr->http), http::Clock::now() + st.stream_response_timeout);
  if (!opened) {
    co_await lease.release();
    if (opened.error().kind == http::HttpError::Kind::deadline)
      co_return inference_failed("{}", remote_errors::stream_request_timed_out(st.stream_response_timeout.count()));
    co_return failed(opened.error().to_error(), remote_errors::http_error(masked(opened.error().message)));
  }
  std::shared_ptr<http::Response> resp = std::move(*opened);
  const int status = resp->status();
  if (status >= 200 && status <= 299) {
    // A 2xx head settles the accounting. What goes wrong later in the stream reaches the listener
    // as its last item and is not held against the key.
    co_await lease.success(ms_since(start), input_tokens);
    auto [tx, rx] = async::make_channel<StreamItem>(st.stream_capacity);
    async::spawn(read_event_stream(std::move(resp), std::move(tx), h.stream_parser(st.stream_limits),
                                   st.stream_idle_timeout));
    co_return std::move(rx);
  }
  // The error body has no limit of its own beyond the client's.
  auto raw = co_await read_all_async(resp, http::Clock::time_point::max());
  // An error body that cannot be read becomes empty text; the status is still reported and alone
  // decides between a rate limit and a failure.
  std::string text = raw ? http::decode_text(*raw, resp->header("content-type")) : std::string();
  co_await lease.failure(rate_limited(status, text));
  co_return inference_failed("{}", remote_errors::api_returned(status, text));
}

}  // namespace vek::inference
