// In-process text generation, streaming and embeddings on the engine's cached Qwen backends:
// getting a loaded backend (and replacing one a crash left broken), the content checks, the
// prefill and decoding loop with its stop rules, the streaming driver and the embedding loop.
#include "vek-inference/detail/native_text.hpp"

#include <algorithm>
#include <span>

#include "vek-base/async/runtime.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/log.hpp"
#include "vek-models/qwen3/qwen3.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/detail/native_prompt.hpp"
#include "vek-inference/detail/request_content.hpp"
#include "vek-inference/sampling.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

using backend::Qwen3Backend;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kDefaultQueryInstruction = "Retrieve relevant memory facts";

bool has_native_text_family(std::string_view family) {
  return family == "qwen3" || family == "qwen2-vl" || family == "qwen2.5-vl";
}

// The cached backend of `schema`; one whose lock a crash poisoned is dropped from the cache and
// loaded afresh, so a crash costs one request, not every later one.
awaitable<InferenceResult<SharedTextBackend>> healthy_text_backend(const InferenceEngine& engine,
                                                                   const records::ModelSchema& schema) {
  auto backend = co_await engine.native_text_backend(schema);
  if (!backend || !(*backend)->poisoned()) co_return backend;
  log::write(log::Level::warn, kServiceLog, {{"model", schema.id}}, "reloading MLX backend after a crash poisoned it");
  engine.text_backend_cache()->evict_if_same(schema.id, backend->get());
  co_return co_await engine.native_text_backend(schema);
}

// A backend found poisoned after all (a crash between the check and the lock): dropped so the
// next request reloads it.
std::unexpected<InferenceError> poisoned(TextBackendCache& cache, const std::string& id, const SharedTextBackend& b,
                                         std::string text) {
  cache.evict_if_same(id, b.get());
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

// One generation on a backend whose lock the caller holds: the encoded chat prompt, the part
// of it that is fed, the stop tokens, the answer so far, and the model steps. A failed or
// crashed step drops the backend from the cache, so the next request loads it afresh.
class Decoding {
 public:
  Decoding(Qwen3Backend& b, TextBackendCache& cache, const std::string& id, const SharedTextBackend& handle,
           const records::GenerateRequest& request)
      : b_(b), cache_(cache), id_(id), handle_(handle), params_(request.params) {}

  // Clears the cache and encodes the prompt; false when it encodes to no token at all.
  InferenceResult<bool> start(const records::GenerateRequest& request) {
    b_.clear_kv_cache();
    auto ids = b_.encode(format_chat_prompt(request.prompt, request.context, params_.thinking));
    if (!ids) return std::unexpected(ids.error());
    ids_ = std::move(*ids);
    if (ids_.empty()) return false;
    eos_ = end_of_text_token(b_);
    eot_ = turn_end_token(b_);
    context_ = b_.config.max_position_embeddings;
    if (context_ == 0) {
      return inference_failed("model context size is 0 (max_position_embeddings in config.json): no token fits");
    }
    window_ = prompt_window(ids_, context_, params_.max_tokens);
    return true;
  }
  // The first answer token, from the kept prompt at position 0.
  InferenceResult<uint32_t> prefill(std::string_view stage) {
    return next(map_mlx_panic(stage, [&] { return backend::qwen3_forward(b_, window_, 0); }));
  }
  bool is_stop_token(uint32_t t) const { return t == eos_ || t == eot_; }
  // Appends `t` to the answer.
  void push(uint32_t t) { generated_.push_back(t); }
  // Whether the answer so far holds one of the stop strings.
  InferenceResult<bool> hit_stop_string() const {
    if (params_.stop.empty()) return false;
    auto text = b_.decode(generated_);
    if (!text) return std::unexpected(text.error());
    return std::ranges::any_of(params_.stop, [&](const std::string& s) { return text->find(s) != std::string::npos; });
  }
  // Whether the last answer token has a position left inside the model's context size; when
  // not, the answer ends there rather than run past the positions the model has.
  bool may_feed() const { return position_fits(window_.size(), generated_.size(), context_); }
  // Feeds the last answer token at the next free position; the token after it.
  InferenceResult<uint32_t> step(std::string_view stage) {
    const uint32_t fed = generated_.back();
    const uint64_t position = window_.size() + generated_.size() - 1;
    return next(map_mlx_panic(stage, [&] {
                  return backend::qwen3_forward(b_, std::span<const uint32_t>(&fed, 1), position);
                }));
  }
  // The answer decoded and its thinking taken off.
  InferenceResult<std::string> answer() const {
    auto text = b_.decode(generated_);
    if (!text) return std::unexpected(text.error());
    return strip_think_block(*text, params_.thinking);
  }
  InferenceResult<std::string> decode_one(uint32_t t) const { return b_.decode(std::span<const uint32_t>(&t, 1)); }

 private:
  InferenceResult<uint32_t> next(InferenceResult<std::vector<float>> logits) {
    if (!logits) {
      cache_.evict_if_same(id_, handle_.get());
      return std::unexpected(std::move(logits.error()));
    }
    return sample_token(*logits, params_);
  }

  Qwen3Backend& b_;
  TextBackendCache& cache_;
  const std::string& id_;
  const SharedTextBackend& handle_;
  const records::GenerateParams& params_;
  std::vector<uint32_t> ids_;
  std::span<const uint32_t> window_;
  std::optional<uint32_t> eos_, eot_;
  uint64_t context_ = 0;
  std::vector<uint32_t> generated_;
};

// The decoding of a whole answer under the held lock `b`; a stop request ends it between tokens.
InferenceResult<AttemptOutput> decode_answer(Qwen3Backend& b, TextBackendCache& cache, const std::string& id,
                                             const SharedTextBackend& handle, const records::GenerateRequest& request) {
  if (async::stop_requested()) return stopped_on_request();  // asked while it waited for the lock
  Decoding d(b, cache, id, handle, request);
  auto started = d.start(request);
  if (!started) return std::unexpected(started.error());
  if (!*started) return AttemptOutput{};
  auto token = d.prefill("prefill");
  if (!token) return std::unexpected(token.error());
  const uint64_t max_tokens = request.params.max_tokens;
  for (uint64_t step = 0; step < max_tokens; ++step) {
    if (d.is_stop_token(*token)) break;
    d.push(*token);
    auto stop = d.hit_stop_string();
    if (!stop) return std::unexpected(stop.error());
    // The last step's token would be discarded: no step for it.
    if (*stop || step + 1 == max_tokens || !d.may_feed()) break;
    if (async::stop_requested()) return stopped_on_request();
    token = d.step("forward");
    if (!token) return std::unexpected(token.error());
  }
  auto text = d.answer();
  if (!text) return std::unexpected(text.error());
  return AttemptOutput{std::move(*text), {}, std::nullopt};
}

}  // namespace

awaitable<InferenceResult<SharedTextBackend>> InferenceEngine::native_text_backend(records::ModelSchema schema) const {
  if (!has_native_text_family(schema.family)) {
    co_return inference_failed(
        "native MLX backend does not support {} ({}) yet; use vLLM-MLX or add a family-specific MLX backend",
        schema.name, schema.family);
  }
  auto folder = co_await ensure_local(registry_, schema.id);
  if (!folder) co_return std::unexpected(folder.error());
  const uint64_t size = safetensors_size_bytes(*folder);
  std::shared_ptr<TextBackendCache> cache = text_backend_cache_;
  co_return cache->qwen3(schema.id, size, *folder);
}

awaitable<InferenceResult<AttemptOutput>> generate_native(const InferenceEngine& engine, records::ModelSchema schema,
                                                          records::GenerateRequest request) {
  auto backend = co_await healthy_text_backend(engine, schema);
  if (!backend) co_return std::unexpected(backend.error());
  if (has_video_content(request)) co_return std::unexpected(unsupported_modes::native_vl_video.error());
  if (has_audio_content(request)) co_return std::unexpected(unsupported_modes::native_vl_audio.error());
  if (request.images && !request.images->empty()) {
    if (!(*backend)->lock()) {
      co_return poisoned(*engine.text_backend_cache(), schema.id, *backend, "MLX backend mutex poisoned");
    }
    co_return std::unexpected(unsupported_modes::native_text_image.error());
  }
  co_return co_await generate_mlx(engine, schema.id, std::move(request));
}

awaitable<InferenceResult<AttemptOutput>> generate_mlx(const InferenceEngine& engine, std::string schema_id,
                                                       records::GenerateRequest request) {
  const records::ModelSchema* found = engine.registry().get(schema_id);
  if (found == nullptr) co_return inference_failed("generate_mlx: unknown schema id {}", schema_id);
  const records::ModelSchema schema = *found;
  auto backend = co_await healthy_text_backend(engine, schema);
  if (!backend) co_return std::unexpected(backend.error());
  // The decoding blocks for as long as the answer takes: on the pool, so its caller's wait can
  // be cancelled, and then the loop stops between tokens.
  co_return co_await async::spawn_blocking([backend = std::move(*backend), cache = engine.text_backend_cache(),
                                            id = std::move(schema_id),
                                            request = std::move(request)]() -> InferenceResult<AttemptOutput> {
    auto guard = backend->lock();
    if (!guard) return poisoned(*cache, id, backend, fmt::format("MLX backend mutex poisoned for {}", id));
    return decode_answer(**guard, *cache, id, backend, request);
  });
}

InferenceResult<void> stream_generate_native(const SharedTextBackend& backend, TextBackendCache& cache,
                                             const std::string& schema_id, const records::GenerateRequest& request,
                                             async::Sender<StreamItem> sender) {
  auto guard = backend->lock();
  if (!guard) return poisoned(cache, schema_id, backend, fmt::format("MLX backend mutex poisoned for {}", schema_id));
  Decoding d(**guard, cache, schema_id, backend, request);
  auto done = [&](std::string text) { sender.blocking_send(StreamItem(Done{std::move(text), {}})); };
  auto started = d.start(request);
  if (!started) return std::unexpected(started.error());
  if (!*started) {
    done("");
    return {};
  }
  auto token = d.prefill("stream prefill");
  if (!token) return std::unexpected(token.error());
  const uint64_t max_tokens = request.params.max_tokens;
  for (uint64_t i = 1; i <= max_tokens && !d.is_stop_token(*token); ++i) {
    d.push(*token);
    auto piece = d.decode_one(*token);
    if (!piece) return std::unexpected(piece.error());
    // The receiver is gone: nobody wants the rest.
    if (!piece->empty() && !sender.blocking_send(StreamItem(TextDelta{std::move(*piece)}))) return {};
    auto stop = d.hit_stop_string();
    if (!stop) return std::unexpected(stop.error());
    if (*stop || i == max_tokens || !d.may_feed()) break;
    token = d.step("stream forward");
    if (!token) return std::unexpected(token.error());
  }
  auto text = d.answer();
  if (!text) return std::unexpected(text.error());
  done(std::move(*text));
  return {};
}

awaitable<InferenceResult<StreamReceiver>> start_native_stream(const InferenceEngine& engine,
                                                               records::ModelSchema schema,
                                                               records::GenerateRequest request) {
  auto [sender, receiver] = async::make_channel<StreamItem>(64);
  auto backend = co_await healthy_text_backend(engine, schema);
  if (!backend) co_return std::unexpected(backend.error());
  async::shared_runtime().blocking_pool().submit(
      [backend = std::move(*backend), cache = engine.text_backend_cache(), id = std::move(schema.id),
       request = std::move(request), sender = std::move(sender)]() mutable {
        // The driver's own failure only ends the stream: the channel closes without done.
        (void)stream_generate_native(backend, *cache, id, request, std::move(sender));
      });
  co_return std::move(receiver);
}

awaitable<InferenceResult<std::string>> InferenceEngine::ensure_embedding_model(std::optional<std::string> named) const {
  const std::string name = named ? *named : settings_.embedding_model_override.value_or(settings_.embedding_model);
  const records::ModelSchema* s = registry_.get(name);
  if (s == nullptr) s = registry_.find_by_name(name);
  if (s == nullptr) co_return std::unexpected(InferenceError::model_not_found(name));
  // A named model must be an embedding model: its vectors are what the caller asked for.
  if (named && std::ranges::find(s->capabilities, records::ModelCapability::embed) == s->capabilities.end()) {
    co_return inference_failed("model {} does not declare the Embed capability", s->id);
  }
  const records::ModelSchema schema = *s;
  auto backend = co_await native_text_backend(schema);
  if (!backend) co_return std::unexpected(backend.error());
  co_return schema.id;
}

awaitable<InferenceResult<std::vector<std::vector<float>>>> InferenceEngine::embed(records::EmbedRequest request) const {
  const std::string instruction = request.instruction.value_or(std::string(kDefaultQueryInstruction));
  auto id = co_await ensure_embedding_model(request.model);
  if (!id) co_return std::unexpected(id.error());
  const records::ModelSchema* found = registry_.get(*id);
  if (found == nullptr) co_return inference_failed("embed: unknown schema id {}", *id);
  auto backend = co_await healthy_text_backend(*this, *found);
  if (!backend) co_return std::unexpected(backend.error());
  // On the pool, as a generation is: a stop request ends the loop between texts.
  co_return co_await async::spawn_blocking(
      [backend = std::move(*backend), cache = text_backend_cache_, id = std::move(*id), instruction,
       request = std::move(request)]() -> InferenceResult<std::vector<std::vector<float>>> {
        auto guard = backend->lock();
        if (!guard) return poisoned(*cache, id, backend, fmt::format("MLX embedding backend mutex poisoned for {}", id));
        std::vector<std::vector<float>> vectors;
        vectors.reserve(request.texts.size());
        for (const auto& text : request.texts) {
          if (async::stop_requested()) return stopped_on_request();
          auto v = request.is_query ? embed_query_with_instruction(**guard, text, instruction)
                                    : backend::qwen3_forward_hidden(**guard, text);
          if (!v) return std::unexpected(v.error());
          vectors.push_back(std::move(*v));
        }
        return vectors;
      });
}

}  // namespace vek::inference
