// The inference engine of one runtime object: built once from its settings, then shared by every
// inference operation of that object through a reference-counted handle. It holds the settings,
// the local GGUF table, the machine's hardware profile and the model registry (all read-only
// after construction), the adaptive router with its circuit breakers, the outcome tracker
// behind its asynchronous read-write lock, and the remote backend with its HTTP client and key
// pool. Every operation may run on any thread; the state that changes sits behind its own lock
// (tracker, breakers, key pool), each held for short steps only, never across a model call.
// Construction never fails: every file, variable or machine fact it reads has a fallback.
//
// A generation road goes through the engine's parts in this order: `classify_task` of the
// prompt, then `router().route_request` under `tracker().read()`; for each model it attempts,
// `router().breakers().allow` right before the attempt, `begin` under `tracker().write()`, and
// after it one of `record_success`, `record_failure` or `forget` (cancelled) under the write
// guard and the matching breaker recording; then `save_outcome_profiles`. No guard is held
// across a model call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"
#include "records/model.hpp"
#include "records/routing.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-base/coalesced_writes.hpp"
#include "vek-inference/adaptive_router.hpp"
#include "vek-inference/detail/backend_cache.hpp"
#include "vek-inference/detail/generation.hpp"
#include "vek-inference/detail/hardware.hpp"
#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/detail/outcome_tracker.hpp"
#include "vek-inference/detail/remote_backend.hpp"
#include "vek-inference/registry.hpp"
#include "vek-inference/rerank.hpp"

namespace vek::inference {

struct InferenceSettings {
  // The local model store; its parent holds models.json, itself outcome_profiles.json.
  std::filesystem::path models_dir;
  // The default local generation model: the hardware profile's recommendation.
  std::string default_local_model;
  std::string embedding_model = "Qwen3-Embedding-0.6B";
  std::string small_model = "Qwen3-0.6B";
  // When set: the model of a generation that names none, and `route_model`'s answer.
  std::optional<std::string> generation_model;
  std::optional<std::string> embedding_model_override;
  std::optional<std::string> classify_model;
  // The remote providers' time limits; tests shorten them.
  RemoteSettings remote;

  // `HOME`/.vek/models ("." for an unset or non-UTF-8 `HOME`), the rest as above. (`default`
  // is a C++ keyword.)
  static InferenceSettings defaults();
  // The defaults over another models folder.
  static InferenceSettings for_models_dir(std::filesystem::path models_dir);
};

// The memory budget of each native backend cache: `VEK_INFERENCE_MODEL_CACHE_MB` MiB (decimal
// digits, an optional leading "+"), saturating; 24576 MiB when unset or not such a number.
uint64_t backend_cache_budget_bytes();

// One local GGUF model with its download state.
struct LocalModelInfo {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  ModelRole role = ModelRole::small;
  std::string param_count;
  uint64_t quantized_size_mb = 0;
  bool downloaded = false;
};

// The short public description of one registered model.
struct ModelSummary {
  std::string id;
  std::string name;
  std::string provider;
  std::vector<records::ModelCapability> capabilities;
  std::string param_count;
  uint64_t size_mb = 0;
  uint64_t context_length = 0;
  bool available = false;
  bool is_local = false;

  static ModelSummary from_schema(const records::ModelSchema& s);
};

using SharedTracker = async::RwGuarded<OutcomeTracker>;

// Receives the JSON text of each event of a stream, on the thread that drives the stream.
using StreamEventSink = std::function<void(const std::string& event_json)>;

class InferenceEngine {
 public:
  // Builds the local table, detects the hardware, loads the registry, builds the router, loads
  // `outcome_profiles.json` and the benchmark priors into the tracker, and builds the remote
  // backend.
  explicit InferenceEngine(InferenceSettings settings);
  // An engine from `InferenceSettings::defaults()`.
  static std::shared_ptr<InferenceEngine> create();

  const InferenceSettings& settings() const { return settings_; }
  const std::filesystem::path& models_dir() const { return settings_.models_dir; }
  const GgufModelTable& local_models() const { return local_models_; }
  const HardwareProfile& hardware() const { return hardware_; }
  const ModelRegistry& registry() const { return registry_; }
  const AdaptiveRouter& router() const { return router_; }
  // The outcome tracker: recordings under `write()`, everything else under `read()`.
  SharedTracker& tracker() const { return *tracker_; }
  RemoteBackend& remote() const { return *remote_; }
  std::filesystem::path outcome_profiles_path() const { return settings_.models_dir / "outcome_profiles.json"; }

  // The decision for a prompt routed as a plain interactive request (no tools, images or
  // token count), or the configured generation model. Changes no state.
  boost::asio::awaitable<records::RoutingDecision> route_model(std::string prompt) const;
  // A copy of every profile the tracker holds, `quality_per_1k_tokens` derived.
  boost::asio::awaitable<std::vector<records::ModelProfile>> model_stats() const;
  // Saves the tracker's profiles to `outcome_profiles_path()`, replacing the file in one step.
  boost::asio::awaitable<Result<void>> save_outcome_profiles() const;
  // The models folder; nothing is created or checked.
  std::filesystem::path prepare_speech_runtime() const { return settings_.models_dir; }

  // The GGUF table in its order, each row with whether "model.gguf" is in its folder.
  std::vector<LocalModelInfo> list_models() const;
  // One summary per registered schema, ascending by id.
  std::vector<ModelSummary> list_models_unified() const;
  // Deletes the model folder of the schema `given` names (id, name ignoring case, then the name
  // lookup); nothing outside the models directory, nor the directory itself, is ever deleted.
  // The registry is not changed.
  InferenceResult<void> remove_model(std::string_view given) const;
  // Resolves `given` (name first, then id) and makes its files present; the folder holding them.
  // The engine must outlive the returned work.
  boost::asio::awaitable<InferenceResult<std::filesystem::path>> pull_model(std::string given) const;

  // ---- Generation roads (generation.cpp, autosave.cpp, streaming.cpp, classify.cpp,
  // rerank.cpp). Each may run on any thread, any number at once; the engine must outlive it.
  // One generation: the named, configured or routed model, then its fallbacks until one
  // answers; every outcome recorded and both statistics files saved.
  boost::asio::awaitable<InferenceResult<GenerateResult>> generate(records::GenerateRequest request) const;
  // The same, keeping only the text.
  boost::asio::awaitable<InferenceResult<std::string>> generate_text(records::GenerateRequest request) const;
  // Takes the statistics as they stand and has outcome_profiles.json and key_pool_stats.json
  // written from them off the caller's path, each replaced in one step and synced; saves that
  // arrive while one runs fold into one of the newest. A failure is logged, never returned.
  boost::asio::awaitable<void> autosave() const;
  // Returns once every save handed over so far has been written (the engine's end does too).
  void flush_statistics() const;
  std::filesystem::path key_pool_stats_path() const { return settings_.models_dir / "key_pool_stats.json"; }
  // Chooses one model for a streamed generation and starts its stream (no fallbacks, no
  // statistics); the receiving end of its events.
  boost::asio::awaitable<InferenceResult<StreamReceiver>> open_stream(records::GenerateRequest request) const;
  // Opens the stream, hands each event's JSON to `on_event` as it arrives, and gives the final
  // result JSON; "stream error: {}" when the stream cannot start or ends with an error.
  boost::asio::awaitable<Result<std::string>> infer_stream(records::GenerateRequest request,
                                                           StreamEventSink on_event) const;
  // The labels scored against a small model's answer, best first, normalised.
  boost::asio::awaitable<InferenceResult<std::vector<records::ClassifyResult>>> classify(
      records::ClassifyRequest request) const;
  boost::asio::awaitable<InferenceResult<std::vector<records::ClassifyResult>>> classify_with_model(
      records::ClassifyRequest request, std::string model) const;
  // The documents ordered by a reranker model's yes/no judgement.
  boost::asio::awaitable<InferenceResult<RerankResult>> rerank(RerankRequest request) const;
  // The tracker's own handle, for work that must outlive the call that starts it.
  std::shared_ptr<SharedTracker> shared_tracker() const { return tracker_; }

  // In-process models. The caches of loaded backends live as long as the engine; a caller that
  // outlives a call (a streaming job) keeps its own reference.
  const std::shared_ptr<TextBackendCache>& text_backend_cache() const { return text_backend_cache_; }
  const std::shared_ptr<SpeechBackendCache>& tts_backend_cache() const { return tts_backend_cache_; }
  const std::shared_ptr<ImageBackendCache>& image_backend_cache() const { return image_backend_cache_; }
  const std::shared_ptr<VideoBackendCache>& video_backend_cache() const { return video_backend_cache_; }
  // The loaded text model of `schema` (family "qwen3", "qwen2-vl" or "qwen2.5-vl"), its files
  // made local and loaded on a cache miss; shared with the cache. Never locks the backend.
  boost::asio::awaitable<InferenceResult<SharedTextBackend>> native_text_backend(records::ModelSchema schema) const;
  // The schema id of the embedding model, loaded: the model a caller names (it must declare
  // the embed capability), else the override, else the configured one; by id, then by name.
  boost::asio::awaitable<InferenceResult<std::string>> ensure_embedding_model(std::optional<std::string> named) const;
  // One unit vector per text, in order, from that model alone (documents as they are, queries
  // in their instruction form); no partial result.
  boost::asio::awaitable<InferenceResult<std::vector<std::vector<float>>>> embed(records::EmbedRequest request) const;

 private:
  InferenceSettings settings_;
  GgufModelTable local_models_;
  HardwareProfile hardware_;
  ModelRegistry registry_;
  AdaptiveRouter router_;
  std::shared_ptr<SharedTracker> tracker_;
  std::shared_ptr<RemoteBackend> remote_;
  std::shared_ptr<TextBackendCache> text_backend_cache_ = std::make_shared<TextBackendCache>(backend_cache_budget_bytes());
  std::shared_ptr<SpeechBackendCache> tts_backend_cache_ =
      std::make_shared<SpeechBackendCache>(backend_cache_budget_bytes());
  std::shared_ptr<ImageBackendCache> image_backend_cache_ =
      std::make_shared<ImageBackendCache>(backend_cache_budget_bytes());
  std::shared_ptr<VideoBackendCache> video_backend_cache_ =
      std::make_shared<VideoBackendCache>(backend_cache_budget_bytes());
  // Last, so the statistics still waiting are written first when the engine ends.
  std::unique_ptr<file::CoalescedWrites> stats_saves_ = std::make_unique<file::CoalescedWrites>();
};

// The compact JSON arrays the Python listings return.
std::string local_models_json(const std::vector<LocalModelInfo>& models);
std::string model_summaries_json(const std::vector<ModelSummary>& summaries);

}  // namespace vek::inference
