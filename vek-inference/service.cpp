// Engine settings and construction, and the engine's routing and statistics operations.
#include "vek-inference/service.hpp"

#include <cstdlib>
#include <limits>

#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/benchmark_priors.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/prompt_task.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using records::RoutingDecision;

namespace {

// Turns environment variables and a models folder into settings, builds the engine from them, and
// answers routing and statistics calls from the tracker. Construction fills the tracker before
// wrapping it in its lock, so no guard is needed there. Afterwards a routed decision, a listing
// and a save each take a read guard and keep it until they return, so recordings wait meanwhile.
constexpr uint64_t kDefaultCacheMb = 24576;

// Decimal digits after an optional "+", within 64 bits.
std::optional<uint64_t> parse_mebibytes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a digit 5 still fits, while for 6 the quotient drops to
    // 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The tracker as construction fills it: the saved profiles, then the benchmark priors.
OutcomeTracker loaded_tracker(const fs::path& models_dir) {
  OutcomeTracker tracker;
  // A file that does not read leaves the tracker empty; the next save replaces it.
  auto loaded = tracker.load(models_dir / "outcome_profiles.json");
  if (loaded && *loaded > 0)
    log::write(log::Level::info, kServiceLog, {{"loaded", std::to_string(*loaded)}}, "loaded persisted model profiles");
  // Must follow the load: the priors leave a model with successful calls on record alone, which
  // shows only once the saved profiles are in.
  load_all_benchmark_priors(tracker, models_dir);
  return tracker;
}

}  // namespace

uint64_t backend_cache_budget_bytes() {
  const char* raw = std::getenv("VEK_INFERENCE_MODEL_CACHE_MB");
  // A null pointer must not reach the string_view parameter. "0" parses, so it stays a budget of
  // zero instead of falling back.
  std::optional<uint64_t> mb = raw != nullptr ? parse_mebibytes(raw) : std::nullopt;
  const uint64_t v = mb.value_or(kDefaultCacheMb);
  constexpr uint64_t kMiB = 1048576;
  // 17592186044415 MiB is the largest count that fits in bytes; one more would wrap to 0.
  return v > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : v * kMiB;
}

InferenceSettings InferenceSettings::defaults() {
  const char* home = std::getenv("HOME");
  fs::path base = (home != nullptr && utf8::is_valid(home)) ? fs::path(home) : fs::path(".");
  return for_models_dir(base / ".vek" / "models");
}

InferenceSettings InferenceSettings::for_models_dir(fs::path models_dir) {
  InferenceSettings s;
  s.models_dir = std::move(models_dir);
  s.default_local_model = HardwareProfile::detect().recommended_model;
  return s;
}

// Initialisers read `settings_`, since the parameter has been moved from. Members initialise in
// declaration order, so `settings_` must stay first and `hardware_` ahead of `router_`.
InferenceEngine::InferenceEngine(InferenceSettings settings)
    : settings_(std::move(settings)),
      local_models_(gguf_model_table(settings_.models_dir)),
      hardware_(HardwareProfile::detect()),
      registry_(ModelRegistry::load(settings_.models_dir)),
      router_(hardware_, RouterConfig{}),
      tracker_(std::make_shared<SharedTracker>(loaded_tracker(settings_.models_dir))),
      remote_(std::make_shared<RemoteBackend>(settings_.remote)) {}

std::shared_ptr<InferenceEngine> InferenceEngine::create() {
  return std::make_shared<InferenceEngine>(InferenceSettings::defaults());
}

boost::asio::awaitable<RoutingDecision> InferenceEngine::route_model(std::string prompt) const {
  // Answers without a guard, so recorded outcomes play no part. An unregistered id is still
  // returned, with context length 0.
  if (settings_.generation_model)
    co_return explicit_decision(*settings_.generation_model, prompt, 0, registry_,
                                "preferred generation model override");
  RouteHints hints;
  hints.complexity = classify_task(prompt);  // outside the guard: parsing a fenced block takes long
  auto tracker = co_await tracker_->read();
  co_return router_.route(prompt, registry_, *tracker, hints);
}

boost::asio::awaitable<std::vector<records::ModelProfile>> InferenceEngine::model_stats() const {
  auto tracker = co_await tracker_->read();
  co_return list_profiles(tracker->profiles());
}

boost::asio::awaitable<Result<void>> InferenceEngine::save_outcome_profiles() const {
  auto tracker = co_await tracker_->read();
  co_return save_profiles(tracker->profiles(), outcome_profiles_path());
}

}  // namespace vek::inference
