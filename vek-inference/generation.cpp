// One generation: the model choice, the thinking switch, the fallback chain with its outcome
// records, and one attempt on one model (the MLX twin, the path by source kind, the remote call).
#include <chrono>

#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/async/task.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/native_text.hpp"
#include "vek-inference/prompt_task.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace asio = boost::asio;
using records::GenerateRequest;
using records::ModelSchema;
using records::ModelSource;
using records::RoutingDecision;

namespace {

// Carries one text generation from request to result. InferenceEngine::generate picks a model,
// either named or routed, opens a tracker entry and may add a thinking budget; run_chain then
// tries that model and its fallbacks until one answers. Each try goes through attempt, which runs
// MLX models natively and sends the remaining supported sources to the remote client. The tracker
// and the circuit breakers are shared between requests, so every tracker entry opened here has to
// be closed, and PendingCall sees to that on early exits as well.
constexpr std::string_view kGenerateSpan = "inference.generate";

// The registry's get goes first, so its match wins over one from find_by_name. Returns null when
// neither finds the model.
const ModelSchema* lookup(const ModelRegistry& registry, std::string_view name) {
  const ModelSchema* s = registry.get(name);
  return s != nullptr ? s : registry.find_by_name(name);
}

std::string_view strategy_name(records::RoutingStrategy s) {
  // The enum value is used as the index, so the names table must stay in the order of the
  // enumerators.
  return json::Enum<records::RoutingStrategy>::names[static_cast<size_t>(s)];
}

// An outcome entry of the tracker that must be closed: when the request is cancelled or throws
// before an outcome is recorded, the entry is forgotten instead of staying pending for good.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<SharedTracker> tracker, std::string id) : tracker_(std::move(tracker)), id_(std::move(id)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    // A destructor cannot wait for the tracker's lock, so the forgetting is handed to a task of
    // its own. An empty id means the entry is already closed.
    if (!id_.empty()) async::spawn(forget_later(std::move(tracker_), std::move(id_)));
  }
  const std::string& id() const { return id_; }
  bool open() const { return !id_.empty(); }
  asio::awaitable<void> success(uint64_t latency_ms, uint64_t output_tokens) {
    // The id is taken before the first suspension. From then on this object counts as closed, so a
    // second closing call or the destructor does nothing and the entry gets no second outcome.
    const std::string id = std::exchange(id_, {});
    if (id.empty()) co_return;
    auto t = co_await tracker_->write();
    t->record_success(id, latency_ms, 0, output_tokens);
  }
  asio::awaitable<void> failure(std::string error_text) {
    // The same claim as in success: whichever closing call comes first wins.
    const std::string id = std::exchange(id_, {});
    if (id.empty()) co_return;
    auto t = co_await tracker_->write();
    t->record_failure(id, error_text);
  }
  asio::awaitable<void> forget() {
    const std::string id = std::exchange(id_, {});
    if (id.empty()) co_return;
    auto t = co_await tracker_->write();
    t->forget(id);
  }

 private:
  // Static, with both parameters by value: the coroutine runs on after the PendingCall is gone, so
  // its frame must own the tracker and the id itself.
  static asio::awaitable<void> forget_later(std::shared_ptr<SharedTracker> tracker, std::string id) {
    auto t = co_await tracker->write();
    t->forget(id);
  }
  std::shared_ptr<SharedTracker> tracker_;
  std::string id_;
};

asio::awaitable<std::string> begin_call(SharedTracker& tracker, std::string_view model, records::TaskKind task,
                                        std::string_view label) {
  // The write lock is held only until this coroutine returns, so it is not kept during the model
  // call that follows.
  auto t = co_await tracker.write();
  co_return t->begin(model, task, label);
}

// The temperature a remote model is sent: none (negative) when its parameter list leaves it out.
double remote_temperature(const ModelSchema& s, double requested) {
  // An empty list says nothing about what the model accepts, so the requested temperature is
  // passed on.
  if (s.supported_params.empty()) return requested;
  for (auto p : s.supported_params)
    if (p == records::SupportedParam::temperature) return requested;
  return -1.0;
}

asio::awaitable<InferenceResult<AttemptOutput>> remote_attempt(const InferenceEngine& engine, const ModelSchema& schema,
                                                               const GenerateRequest& request,
                                                               std::optional<std::string> context) {
  // The request's members are copied and not moved, because the next fallback needs the same
  // request again.
  RemoteRequest r;
  r.prompt = request.prompt;
  r.system = std::move(context);
  r.tools = request.tools;
  r.images = request.images;
  r.messages = request.messages;
  r.temperature = remote_temperature(schema, request.params.temperature);
  r.max_tokens = request.params.max_tokens;
  r.thinking_budget = request.params.budget_tokens;
  r.cache_control = request.cache_control;
  auto answer = co_await engine.remote().execute_request(schema, std::move(r));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return AttemptOutput{std::move(answer->text), std::move(answer->tool_calls), answer->usage};
}

// One attempt on one registered candidate.
asio::awaitable<InferenceResult<AttemptOutput>> attempt(const InferenceEngine& engine, ModelSchema schema,
                                                        const GenerateRequest& request) {
  std::optional<std::string> context = effective_context(request);
  if (const ModelSchema* twin = engine.registry().mlx_equivalent(schema)) {
    log::write(log::Level::info, kServiceLog, {{"from", schema.id}, {"to", twin->id}},
               "redirecting GGUF model to MLX equivalent on Apple Silicon");
    // Replaces only this attempt's copy of the schema. The registry is untouched, and run_chain
    // goes on recording outcomes under the name it started with.
    schema = *twin;
  }
  const auto& kind = schema.source.kind;
  if (std::holds_alternative<ModelSource::Mlx>(kind)) co_return co_await generate_native(engine, std::move(schema), request);
  // A local or Ollama source still in place after the twin lookup cannot be run here. The error
  // counts as a failed attempt, so the chain moves on to the next fallback.
  if (std::holds_alternative<ModelSource::Local>(kind) || std::holds_alternative<ModelSource::Ollama>(kind))
    co_return inference_failed("{}", generation_errors::no_mlx_equivalent(schema.id));
  co_return co_await remote_attempt(engine, schema, request, std::move(context));
}

// Entries after the first one equal to `name`.
size_t remaining_after(const std::vector<std::string>& chain, std::string_view name) {
  // For the chain a, b, c the name b is found at index 1 and gives 3 - 1 - 1 = 1. A name that is
  // not in the chain gives 0.
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i] == name) return chain.size() - i - 1;
  return 0;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  // The steady clock does not jump when the system time is set, so the difference cannot go
  // negative. The rest below a millisecond is dropped: 2.0015 s is 2 * 1000 + 1500000 / 1000000 =
  // 2001.
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

// A client error other than rate limiting counts twice against the model's breaker.
bool counts_twice(std::string_view error_text) {
  // Works on the wording of the error: "API returned 404" counts twice, "API returned 429" and
  // "API returned 500" do not. A change to that wording in the remote client would silently switch
  // this off.
  return error_text.find("API returned 4") != std::string_view::npos &&
         error_text.find("429") == std::string_view::npos;
}

// What generate settled before the first attempt. The start time is that of the whole request, not
// of one attempt.
struct ChainStart {
  RoutingDecision decision;
  std::string trace_id;
  std::chrono::steady_clock::time_point start;
};

// Tries the decision's model, then its fallbacks. Each attempt is tracked under an entry of its
// own (the first under the request's trace id) and closed with its own outcome, so an answer
// is credited to the model that gave it and each failed attempt counts once.
asio::awaitable<InferenceResult<GenerateResult>> run_chain(const InferenceEngine& engine, GenerateRequest request,
                                                           ChainStart start, PendingCall& trace) {
  std::vector<std::string> chain;
  chain.reserve(1 + start.decision.fallbacks.size());
  chain.push_back(start.decision.model_id);
  for (const auto& f : start.decision.fallbacks) chain.push_back(f);

  // The chain holds at least the decision's model, and each pass either returns or sets this, so
  // it has a value whenever the loop runs out.
  std::optional<InferenceError> last;
  CircuitBreakers& breakers = engine.router().breakers();
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& name = chain[i];
    const ModelSchema* found = lookup(engine.registry(), name);
    if (found == nullptr) {
      // An unknown name ends the whole chain, even with fallbacks left. On the first pass this
      // drops the open entry without counting a failure; on later passes the trace was already
      // closed by its own failure and the call does nothing.
      co_await trace.forget();
      co_return std::unexpected(InferenceError::model_not_found(name));
    }
    // A copy, because attempt may swap it for the MLX twin and move from it.
    ModelSchema schema = *found;
    // Lives for one pass of the loop. If the request is cancelled during the attempt, its
    // destructor forgets the fallback's entry.
    std::optional<PendingCall> fallback;
    if (i > 0)
      fallback.emplace(engine.shared_tracker(),
                       co_await begin_call(engine.tracker(), name, start.decision.task, "fallback"));
    PendingCall& call = i > 0 ? *fallback : trace;
    // The chain tries every candidate; this only claims a cooled-down breaker's probe.
    (void)breakers.allow(name);
    auto answer = co_await attempt(engine, std::move(schema), request);
    if (!answer) {
      // The text is taken now because the error itself is moved into last further down.
      const std::string text = answer.error().text();
      log::write(log::Level::warn, kServiceLog,
                 {{"model", name}, {"error", text}, {"remaining", std::to_string(remaining_after(chain, name))}},
                 "model failed, trying next fallback immediately");
      // The tracker and the breaker are updated before the next candidate starts, so other
      // requests see this failure without waiting for the chain to end.
      co_await call.failure(text);
      breakers.record_failure(name);
      // A rejected request such as "API returned 401" thus adds two failures to the breaker, while
      // the tracker still counts one.
      if (counts_twice(text)) breakers.record_failure(name);
      last = std::move(answer.error());
      continue;
    }
    // Measured from the start of the request, so it includes routing and earlier failures: 300 ms
    // lost on the first model and 200 ms on the second are recorded as about 500 ms for the
    // second.
    const uint64_t latency = elapsed_ms(start.start);
    // Without usage figures from the model, the number of words in the answer stands in for its
    // output tokens.
    const uint64_t output_tokens = answer->usage ? answer->usage->completion_tokens : count_words(answer->text);
    co_await call.success(latency, output_tokens);
    breakers.record_success(name);
    co_await engine.autosave();
    {
      log::Span span(kGenerateSpan);
      std::vector<log::Field> fields{{"model", name},
                                     {"max_tokens", std::to_string(request.params.max_tokens)},
                                     {"latency_ms", std::to_string(latency)}};
      if (answer->usage) {
        fields.push_back({"prompt_tokens", std::to_string(answer->usage->prompt_tokens)});
        fields.push_back({"completion_tokens", std::to_string(answer->usage->completion_tokens)});
      }
      log::write(log::Level::info, kServiceLog, std::move(fields), "{}", kGenerateSpan);
    }
    GenerateResult result;
    // Must come before the text is moved into the result on the next line.
    result.grounding = grounding_regions(answer->text);
    result.text = std::move(answer->text);
    result.tool_calls = std::move(answer->tool_calls);
    result.usage = answer->usage;
    // Stays the id of the first entry even when a fallback answered; model_used tells which model
    // that was.
    result.trace_id = std::move(start.trace_id);
    result.model_used = name;
    result.latency_ms = latency;
    co_return result;
  }
  // Reached when every candidate failed. The caller gets the error of the last one; the earlier
  // errors are only in the log and the tracker.
  co_await engine.autosave();
  co_return std::unexpected(std::move(*last));
}

}  // namespace

// Builds the decision for a model named by the caller, with no fallbacks added. An unknown name is
// accepted here with a context length of 0; run_chain is where it turns into a model not found
// error.
RoutingDecision explicit_decision(const std::string& name, std::string_view prompt, uint64_t estimate,
                                  const ModelRegistry& registry, std::string reason) {
  const ModelSchema* s = lookup(registry, name);
  RoutingDecision d;
  d.model_id = name;
  d.model_name = name;
  d.task = records::TaskKind::generate;
  d.complexity = classify_task(prompt);
  d.reason = std::move(reason);
  d.strategy = records::RoutingStrategy::explicit_;
  d.predicted_quality = 0.5;
  d.context_length = s ? s->context_length : 0;
  // A length of 0 means unknown and never asks for compaction. With a window of 8192, an estimate
  // of 8192 still fits and 8193 does not.
  d.needs_compaction = d.context_length != 0 && estimate > d.context_length;
  return d;
}

asio::awaitable<InferenceResult<GenerateResult>> InferenceEngine::generate(GenerateRequest request) const {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t estimate = estimate_request_tokens(request);
  // The request's own model wins over the configured one. Only when neither is set does the router
  // choose.
  std::optional<std::string> name = request.model ? request.model : settings_.generation_model;

  RoutingDecision decision;
  if (name) {
    decision = explicit_decision(*name, request.prompt, estimate, registry_, "explicit model");
  } else {
    RouteHints hints;
    hints.has_tools = request.tools.has_value();
    hints.has_images = is_multimodal(request);
    hints.prompt_tokens = estimate;
    hints.workload = request.params.workload;
    hints.complexity = classify_task(request.prompt);  // outside the guard: fenced code parses slowly
    // The read guard ends with this block. It must be gone before begin_call below asks for the
    // write lock on the same tracker, or the request would wait for itself.
    auto tracker = co_await tracker_->read();
    decision = router_.route_request(request.prompt, registry_, *tracker, hints);
  }

  // This only logs a warning; the request goes on to the model unchanged.
  if (decision.needs_compaction) {
    log::Span span(kGenerateSpan);  // per thread: opened only around work that does not suspend
    log::write(log::Level::info, kServiceLog,
               {{"model", decision.model_name},
                {"prompt_tokens", std::to_string(estimate)},
                {"context_window", std::to_string(decision.context_length)}},
               "prompt exceeds model context window \u2014 compaction or truncation needed");
  }

  std::string trace_id = co_await begin_call(*tracker_, decision.model_id, decision.task, decision.reason);
  // Created straight after the entry is opened, with no suspension between, so a later
  // cancellation or exception cannot leave the entry pending.
  PendingCall trace(tracker_, trace_id);
  {
    log::Span s(kGenerateSpan);
    log::write(log::Level::debug, kServiceLog,
               {{"model", decision.model_name},
                {"strategy", std::string(strategy_name(decision.strategy))},
                {"reason", decision.reason},
                {"trace", trace_id}},
               "adaptive-routed generate request");
    // A budget set by the caller is kept. The automatic one is added only for a complex task on a
    // model that lists extended thinking.
    if (request.params.budget_tokens == 0 && decision.complexity == records::TaskComplexity::complex) {
      const ModelSchema* s = registry_.get(decision.model_id);
      bool thinks = false;
      if (s != nullptr)
        for (auto p : s->supported_params) thinks = thinks || p == records::SupportedParam::extended_thinking;
      // Comes out as 0, and so changes nothing, when the model cannot think or when max_tokens is
      // too small to share.
      const uint64_t budget = thinks ? automatic_thinking_budget(request.params.max_tokens) : 0;
      if (budget > 0) {
        request.params.budget_tokens = budget;
        log::write(log::Level::info, kServiceLog, {{"model", decision.model_name}, {"budget", std::to_string(budget)}},
                   "auto-enabled extended thinking for complex task");
      }
    }
  }
  // trace is passed by reference. That holds because it lives in this coroutine's frame, which
  // waits here until run_chain has finished.
  co_return co_await run_chain(*this, std::move(request), ChainStart{std::move(decision), std::move(trace_id), start},
                               trace);
}

// Settings for a call whose answer is used as a score: temperature 0 keeps random variation low,
// and thinking is turned off. The model is named, so generate skips the router.
records::GenerateRequest scoring_request(std::string prompt, std::string model, uint64_t max_tokens) {
  GenerateRequest g;
  g.prompt = std::move(prompt);
  g.model = std::move(model);
  g.params.temperature = 0.0;
  g.params.top_p = 0.9;
  g.params.max_tokens = max_tokens;
  g.params.thinking = records::ThinkingMode::off;
  return g;
}

// Returns just the text; the trace id, usage and tool calls of the result are dropped.
asio::awaitable<InferenceResult<std::string>> InferenceEngine::generate_text(GenerateRequest request) const {
  auto result = co_await generate(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->text);
}

}  // namespace vek::inference
