// Routing steps: candidate filtering, narrowing, the context split, scoring, the Thompson draw
// and the cold-start decisions.
#include "vek-inference/adaptive_router.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/prompt_task.hpp"

namespace vek::inference {

using records::ModelCapability;
using records::ModelProfile;
using records::ModelSchema;
using records::ModelSource;
using records::RoutingDecision;
using records::RoutingStrategy;
using records::RoutingWorkload;
using records::TaskComplexity;
using records::TaskKind;

namespace {

// Searched as plain substrings of a lowercased prompt, so entries must be lowercase; a single hit
// is enough.
constexpr std::array<std::string_view, 12> kMultiEditPhrases{
    "multiple edits", "several changes", "three changes", "two changes", "all of the following", "each of these",
    "do both",        "do all",          "and also",      "additionally", "as well as",           "then also"};
// The leading dash limits a match to list items, and the trailing space keeps "- address " from
// counting as "- add ". Two hits are needed.
constexpr std::array<std::string_view, 8> kBulletVerbs{"- add ",  "- update ", "- change ",    "- remove ",
                                                       "- fix ",  "- edit ",   "- implement ", "- create "};

// The first three weights add up to 1 in every row of weights_for, so they form a weighted mean of
// scores between 0 and 1; the bonus is added on top for local models.
struct Weights {
  double quality, latency, cost, local_workload_bonus;
};

Weights weights_for(RoutingWorkload w) {
  switch (w) {
    case RoutingWorkload::interactive: return {0.45, 0.4, 0.15, 0.0};
    case RoutingWorkload::batch: return {0.6, 0.15, 0.25, 0.08};
    case RoutingWorkload::background: return {0.65, 0.05, 0.3, 0.15};
  }
  // Reached only with a value outside the enumerators; it is then treated as interactive.
  return {0.45, 0.4, 0.15, 0.0};
}

bool is_mlx(const ModelSchema& s) { return std::holds_alternative<ModelSource::Mlx>(s.source.kind); }
bool is_vllm_mlx(const ModelSchema& s) { return std::holds_alternative<ModelSource::VllmMlx>(s.source.kind); }

bool has_tag(const ModelSchema& s, std::string_view tag) {
  return std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end();
}

// `local`, `mlx` and `vllm_mlx` models get it while local models are enabled.
double local_preference_bonus(const ModelSchema& s) { return is_local_kind(s.source) ? 0.15 : 0.0; }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Falls in a straight line from 1 at 0 ms to 0 at 10 seconds and beyond; 2500 ms gives 0.75.
double latency_score(double ms) { return clamp01(1.0 - ms / 10000.0); }

// The quality and latency guesses of a model from its registry data alone.
double latency_guess(const ModelSchema& s) {
  if (is_local_kind(s.source)) {
    // An unknown speed gets a middle score, above the 0.3 that a remote model with unknown latency
    // gets below.
    if (!s.performance.tokens_per_second) return 0.5;
    double speed = *s.performance.tokens_per_second;
    // The tag lowers the speed before the time is computed: 100 tokens per second count as 50 on
    // mlx and as 10 elsewhere.
    if (has_tag(s, "moe")) speed *= is_mlx(s) ? 0.5 : 0.1;
    // At 50 tokens per second this is 4000 ms, a score of 0.6. A speed of zero or less takes the
    // worst time instead of a division by zero.
    const double ms = speed <= 0 ? 10000.0 : 200.0 / speed * 1000.0;  // time for 200 tokens
    return clamp01(1.0 - ms / 10000.0);
  }
  if (!s.performance.latency_p50_ms) return 0.3;
  return latency_score(static_cast<double>(*s.performance.latency_p50_ms));
}

// The latency sample of a profile: the task's mean when it has one, else the overall mean.
double latency_sample(const ModelProfile& p, const records::TaskStats* t) {
  // A task entry with no calls and a zero mean holds no sample, so it must not pass for an instant
  // answer; the overall mean is used.
  if (t != nullptr && (t->calls > 0 || t->avg_latency_ms > 0)) return t->avg_latency_ms;
  if (p.total_calls == 0) return 0.0;
  return static_cast<double>(p.total_latency_ms) / static_cast<double>(p.total_calls);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). Zero can
// come out, one cannot.
double uniform01(RouterRng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Marsaglia's polar method: no trigonometry.
double standard_normal(RouterRng& rng) {
  for (;;) {
    const double u = 2.0 * uniform01(rng) - 1.0;
    const double v = 2.0 * uniform01(rng) - 1.0;
    const double s = u * u + v * v;
    // Points outside the unit circle are drawn again, about one in five. Zero is refused because
    // its logarithm and the division would fail. The method's second normal value is dropped, so
    // no state is kept between calls.
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

RouterRng& thread_rng() {
  // One generator per thread, seeded on the thread's first use, so concurrent routing needs no
  // lock around the random state.
  thread_local RouterRng rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return rng;
}

// Needs k from 1 to 63: with 0 the right shift would be by the full 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::string_view strategy_display(RoutingStrategy s) {
  switch (s) {
    case RoutingStrategy::schema_based: return "SchemaBased";
    case RoutingStrategy::profile_based: return "ProfileBased";
    case RoutingStrategy::exploration: return "Exploration";
    case RoutingStrategy::explicit_: return "Explicit";
  }
  return "SchemaBased";
}

// Both pointers are borrowed from the registry and the tracker, so an entry is valid only while
// those stay unchanged during the routing.
struct Scored {
  const ModelSchema* schema;
  double score;
  const ModelProfile* profile;  // null without one
};

// A decision with no fallbacks, strategy "schema_based" and no compaction.
RoutingDecision cold_decision(std::string id, std::string name, TaskComplexity c, uint64_t context_length,
                              double quality, std::string reason) {
  RoutingDecision d;
  d.model_id = std::move(id);
  d.model_name = std::move(name);
  // The task kind is derived from the complexity, so the two fields of a decision cannot disagree.
  d.task = task_kind_of(c);
  d.complexity = c;
  d.reason = std::move(reason);
  d.strategy = RoutingStrategy::schema_based;
  d.predicted_quality = quality;
  d.context_length = context_length;
  return d;
}

}  // namespace

RouterRng::RouterRng(uint64_t seed) {
  // splitmix64 spreads the seed over the four words, so no seed gives the all-zero state.
  for (uint64_t& word : s_) {
    // The step is added before each word, so even seed 0 gives the mixer four different inputs.
    seed += 0x9e3779b97f4a7c15;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
}

// This is the xoshiro256** step. The result and t are taken from the second word before it is
// overwritten, and each later line uses words already changed above it, so the order of the
// statements is part of the generator.
RouterRng::result_type RouterRng::operator()() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// The provider must match exactly, in lowercase. Speech models are excluded because this test
// picks models that are to answer prompts.
bool is_frontier_remote(const ModelSchema& s) {
  const bool remote = std::holds_alternative<ModelSource::RemoteApi>(s.source.kind) ||
                      std::holds_alternative<ModelSource::Proprietary>(s.source.kind);
  const bool frontier = s.provider == "anthropic" || s.provider == "openai" || s.provider == "google";
  return remote && frontier && !s.has_capability(ModelCapability::speech_to_text) &&
         !s.has_capability(ModelCapability::text_to_speech);
}

// Each bound belongs to the step above it, so 1000 MB gives 0.5. A missing or zero size also gives
// 0.5, more than a known small model gets.
double size_prior(const ModelSchema& s) {
  const uint64_t mb = s.cost.size_mb.value_or(0);
  if (mb == 0) return 0.5;
  if (mb < 1000) return 0.4;
  if (mb < 2000) return 0.5;
  if (mb < 3000) return 0.6;
  if (mb < 6000) return 0.7;
  return 0.75;
}

// Ranges from -0.15 to 0.1. A window equal to the prompt gives 0, one twice as large about 0.033,
// and four times or more the full 0.1. An unknown size on either side leaves the score unchanged.
double context_fit(uint64_t context_length, uint64_t prompt_tokens) {
  if (prompt_tokens == 0 || context_length == 0) return 0.0;
  const double r = static_cast<double>(context_length) / static_cast<double>(prompt_tokens);
  if (r < 1.0) return -0.15;
  return (std::min(r, 4.0) - 1.0) / 3.0 * 0.1;
}

// Expects lowercase text. Any one of three signs is enough: two different list numbers from 1 to
// 5, one set phrase, or two bullets that start with a known verb.
bool asks_for_several_steps(std::string_view lower) {
  int numbered = 0;
  // Each number counts once however often it occurs, so "1. a 2. b" reaches two but "1. a 1. b"
  // does not.
  for (int n = 1; n <= 5; ++n) {
    if (lower.find(fmt::format("{}) ", n)) != std::string_view::npos ||
        lower.find(fmt::format("{}. ", n)) != std::string_view::npos)
      ++numbered;
  }
  if (numbered >= 2) return true;
  for (std::string_view phrase : kMultiEditPhrases)
    if (lower.find(phrase) != std::string_view::npos) return true;
  // Bullets count by occurrence, so "- add x" and "- add y" on two lines make two; the search goes
  // on behind each match.
  size_t bullets = 0;
  for (std::string_view verb : kBulletVerbs)
    for (size_t at = lower.find(verb); at != std::string_view::npos; at = lower.find(verb, at + verb.size()))
      ++bullets;
  return bullets >= 2;
}

// Marsaglia and Tsang's rejection method for a gamma value of scale 1. The shape must be above
// zero.
double sample_gamma(double shape, RouterRng& rng) {
  // The method needs a shape of at least 1, so a smaller one is drawn at shape + 1 and scaled down
  // by a power of u. The recursion is one level deep. As u can be 0, so can the result, which the
  // Beta draw has to allow for.
  if (shape < 1.0) {
    const double u = uniform01(rng);
    return sample_gamma(shape + 1.0, rng) * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = standard_normal(rng);
    const double base = 1.0 + c * z;
    // A base of zero or less would give a cube whose logarithm does not exist.
    if (base <= 0) continue;
    const double v = base * base * base;
    const double u = uniform01(rng);
    // A cheap bound accepts nearly all values without a logarithm; the exact test below decides
    // the rest.
    if (u < 1.0 - 0.0331 * z * z * z * z) return d * v;
    if (std::log(u) < z * z / 2.0 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// Without breakers from the caller, the router gets a set of its own.
AdaptiveRouter::AdaptiveRouter(HardwareProfile hardware, RouterConfig config)
    : AdaptiveRouter(std::move(hardware), config, std::make_shared<CircuitBreakers>()) {}

// Lets the caller pass in breakers that it also holds. The pointer must not be null, as
// accept_candidate uses it unchecked.
AdaptiveRouter::AdaptiveRouter(HardwareProfile hardware, RouterConfig config,
                               std::shared_ptr<CircuitBreakers> breakers)
    : hardware_(std::move(hardware)), config_(config), breakers_(std::move(breakers)) {}

// Every test must pass. The breaker comes last, so the debug line is written only for models that
// would otherwise have been accepted.
bool AdaptiveRouter::accept_candidate(const ModelSchema& s, const std::vector<ModelCapability>& required,
                                      const OutcomeTracker& tracker) const {
  for (ModelCapability c : required)
    if (!s.has_capability(c)) return false;
  if (!s.available) return false;
  const bool local = is_local_kind(s.source);
  // A local model must be strictly smaller than the budget. An unknown size counts as 0 and so
  // passes any budget above zero.
  if (local && s.cost.size_mb.value_or(0) >= hardware_.local_budget_mb) return false;
  // A model is refused only for a known latency above the limit; without a figure it passes.
  if (config_.max_latency_ms && s.performance.latency_p50_ms && *s.performance.latency_p50_ms > *config_.max_latency_ms)
    return false;
  // The price is per million tokens and the limit per thousand: 15 per million is compared as
  // 0.015. An unknown price counts as free.
  if (config_.max_cost_per_1k_tokens && s.cost.output_per_mtok.value_or(0) / 1000.0 > *config_.max_cost_per_1k_tokens)
    return false;
  if (!config_.local_enabled && local) return false;
  if (tracker.is_rate_limited(s.id)) return false;
  if (!breakers_->passable(s.id)) {
    log::write(log::Level::debug, kAdaptiveRouterLog, {{"model", s.id}}, "skipped by circuit breaker");
    return false;
  }
  return true;
}

// Enough calls and enough quality are needed in the same record, either that of the task or the
// overall one. A weak task record does not rule a model out if its overall record is good enough.
bool AdaptiveRouter::is_proven_local(const ModelSchema& s, TaskKind task, const OutcomeTracker& tracker) const {
  if (!is_local_kind(s.source)) return false;
  const ModelProfile* p = tracker.profile(s.id);
  if (p == nullptr) return false;
  const records::TaskStats* t = task_stats_for(*p, task);
  if (t != nullptr && t->calls >= config_.proven_min_calls && t->ema_quality >= config_.proven_min_quality) return true;
  return p->total_calls >= config_.proven_min_calls && p->ema_quality >= config_.proven_min_quality;
}

// Looks the profile up and passes null when there is none, which the other overload scores from
// registry data alone.
double AdaptiveRouter::score_model(const ModelSchema& s, TaskKind task, const ProfileMap& profiles,
                                   RoutingWorkload workload) const {
  auto it = profiles.find(s.id);
  return score_model(s, task, it == profiles.end() ? nullptr : &it->second, workload);
}

double AdaptiveRouter::score_model(const ModelSchema& s, TaskKind task, const ModelProfile* profile,
                                   RoutingWorkload workload) const {
  const double q0 = size_prior(s);
  const double l0 = latency_guess(s);
  double q = q0;
  double l = l0;
  if (profile != nullptr) {
    const ModelProfile& p = *profile;
    const records::TaskStats* t = task_stats_for(p, task);
    const uint64_t n = p.total_calls;
    const uint64_t min_calls = config_.min_profile_calls;
    // The weight of the profile grows with its calls. With a minimum of 10 and 4 calls it is 0.4,
    // so a guess of 0.5 and a measured quality of 0.9 give 0.3 + 0.36 = 0.66.
    if (n > 0 && n < min_calls) {
      // Few calls: blend the guesses with what the calls showed.
      const double w = static_cast<double>(n) / static_cast<double>(min_calls);
      q = q0 * (1 - w) + w * p.ema_quality;
      l = l0 * (1 - w) + w * latency_score(latency_sample(p, t));
    } else {
      // Reached with no calls at all or with at least the minimum. The stored quality is taken as
      // it is, the task's own before the overall one.
      q = t != nullptr ? t->ema_quality : p.ema_quality;
      // Below the minimum in this branch means zero calls, so the latency guess stands unless the
      // task entry has a positive mean.
      if (n < min_calls)
        l = (t != nullptr && t->avg_latency_ms > 0) ? latency_score(t->avg_latency_ms) : l0;
      else
        l = latency_score(latency_sample(p, t));
    }
  }
  const bool local = is_local_kind(s.source);
  // Local models cost nothing here. For others the score falls to 0 at 0.1 per thousand output
  // tokens: a price of 15 per million is 0.015 per thousand and scores 0.85.
  const double c = local ? 1.0 : clamp01(1.0 - (s.cost.output_per_mtok.value_or(0) / 1000.0) / 0.1);
  const Weights w = weights_for(workload);
  double score = w.quality * q + w.latency * l + w.cost * c;
  // The bonuses can lift the sum above 1: an mlx model in batch work gets 0.15 + 0.08 + 0.1. The
  // score is returned unclamped, so the ranking still sees the difference, and draw() clamps it
  // for its prior.
  if (config_.local_enabled) score += local_preference_bonus(s);
  if (local) score += w.local_workload_bonus;
  if (is_mlx(s)) score += 0.1;
  if (is_vllm_mlx(s)) score += 0.2;
  return score;
}

// Uses the calling thread's generator, so equal prompts can get different models; pass a seeded
// generator to the other overload for repeatable results.
RoutingDecision AdaptiveRouter::route(std::string_view prompt, const ModelRegistry& registry,
                                      const OutcomeTracker& tracker, const RouteHints& hints) const {
  return route(prompt, registry, tracker, hints, thread_rng());
}

namespace {

// The routing of one prompt, step by step; lives for one `route` call.
class Routing {
 public:
  // Keeps references and a view, no copies; all arguments must outlive the object, which route()
  // ensures by running it within the same expression.
  Routing(const AdaptiveRouter& router, std::string_view prompt, const ModelRegistry& registry,
          const OutcomeTracker& tracker, const RouteHints& hints, RouterRng& rng)
      : router_(router), prompt_(prompt), registry_(registry), tracker_(tracker), hints_(hints), rng_(rng) {}

  // The order matters: each step works on the list the one before it left. Both narrowing steps
  // keep at least one candidate, so after the check for an empty list scoring and drawing always
  // have something to choose from.
  RoutingDecision run() {
    // A complexity given in the hints is taken as it stands, and the prompt is then not
    // classified.
    complexity_ = hints_.complexity ? *hints_.complexity : classify_task(prompt_);
    task_ = task_kind_of(complexity_);
    collect_candidates();
    if (candidates_.empty()) return cold_start();
    narrow_to_quality_first();
    split_by_context();
    score();
    return decide();
  }

 private:
  // Steps 2 to 4: the required capabilities and the candidates that have them; a demand for
  // several tool calls is dropped when no model meets it.
  void collect_candidates() {
    std::vector<ModelCapability> required = required_capabilities(complexity_);
    if (hints_.has_images) required.push_back(ModelCapability::vision);
    if (hints_.has_tools) {
      required.push_back(ModelCapability::tool_use);
      // Only requests with tools are searched for several steps, since the capability concerns
      // tool calls.
      if (asks_for_several_steps(unicode_lower_by_character(prompt_)))
        required.push_back(ModelCapability::multi_tool_call);
    }
    const auto all = registry_.list();
    fill_candidates(all, required);
    auto multi = std::find(required.begin(), required.end(), ModelCapability::multi_tool_call);
    // The second pass runs only when the first accepted nothing, so candidates_ is still empty and
    // no model is added twice. The other requirements stay in force.
    if (candidates_.empty() && multi != required.end()) {
      required.erase(multi);
      fill_candidates(all, required);
    }
  }

  void fill_candidates(const std::vector<const ModelSchema*>& all, const std::vector<ModelCapability>& required) {
    for (const ModelSchema* s : all)
      if (router_.accept_candidate(*s, required, tracker_)) candidates_.push_back(s);
  }

  // Step 5.
  RoutingDecision cold_start() const {
    // None of the choices below go through accept_candidate, so the memory budget, the latency and
    // cost limits, rate limits and breakers do not count here.
    const std::string_view shown = display_name(complexity_);
    if (hints_.has_images) {
      const auto vision = registry_.with_capability(ModelCapability::vision);
      const ModelSchema* pick = nullptr;
      for (const ModelSchema* s : vision)
        if (s->available && is_frontier_remote(*s)) {
          pick = s;
          break;
        }
      // Without an available frontier remote model the first one with vision is taken, since a
      // model that cannot see images could not answer at all.
      if (pick == nullptr && !vision.empty()) pick = vision.front();
      if (pick != nullptr)
        return cold_decision(pick->id, pick->name, complexity_, pick->context_length, 0.5,
                             fmt::format("{} task → {} (cold start, vision fallback)", shown, pick->name));
    }
    if (router_.config().quality_first) {
      // Only the first required capability is asked for, not those added for tools, so that a
      // model can still be found after the full list matched none. The list of capabilities must
      // not be empty.
      const ModelCapability base = required_capabilities(complexity_).front();
      const ModelSchema* best = nullptr;
      for (const ModelSchema* s : registry_.list()) {
        if (!s->available || !s->has_capability(base) || !is_frontier_remote(*s)) continue;
        if (best == nullptr || size_prior(*s) >= size_prior(*best)) best = s;  // a later equal one wins
      }
      if (best != nullptr)
        return cold_decision(best->id, best->name, complexity_, best->context_length, size_prior(*best),
                             fmt::format("{} task → {} (quality-first cold start)", shown, best->name));
    }
    // The name may be absent from the registry. It then serves as the id too, and the context
    // length is 0, which the rest of the routing reads as unknown.
    const std::string name = fixed_cold_start_name();
    const ModelSchema* found = registry_.find_by_name(name);
    return cold_decision(found ? found->id : name, name, complexity_, found ? found->context_length : 0, 0.5,
                         fmt::format("{} task → {} (cold start, no candidates)", shown, name));
  }

  std::string fixed_cold_start_name() const {
    switch (complexity_) {
      case TaskComplexity::simple: return "Qwen3-0.6B";
      case TaskComplexity::medium: return "Qwen3-1.7B";
      case TaskComplexity::code: return "Qwen3-4B";
      // Only complex work depends on the machine; the other names are fixed.
      case TaskComplexity::complex: return router_.hardware().recommended_model;
    }
    return "Qwen3-0.6B";
  }

  // Step 6: for interactive work, proven local models, else frontier remote ones, when there
  // is a frontier remote candidate at all.
  void narrow_to_quality_first() {
    // Needs interactive work and the quality_first setting, plus tools, images or one of three
    // task kinds; other requests keep the full candidate list.
    const bool applies = hints_.workload == records::RoutingWorkload::interactive && router_.config().quality_first &&
                         (hints_.has_tools || hints_.has_images || task_ == TaskKind::generate ||
                          task_ == TaskKind::code || task_ == TaskKind::reasoning);
    if (!applies) return;
    if (std::none_of(candidates_.begin(), candidates_.end(), [](const ModelSchema* s) { return is_frontier_remote(*s); }))
      return;
    // Settled before anything is erased, because the rule for each model depends on the whole
    // list.
    const bool any_proven = std::any_of(candidates_.begin(), candidates_.end(), [&](const ModelSchema* s) {
      return router_.is_proven_local(*s, task_, tracker_);
    });
    // Never empties the list, as a proven local or a frontier remote model is known to be in it.
    // With a proven local model, an unproven one and a frontier remote one, only the first stays;
    // without the proven one, only the remote.
    std::erase_if(candidates_, [&](const ModelSchema* s) {
      return any_proven ? !router_.is_proven_local(*s, task_, tracker_) : !is_frontier_remote(*s);
    });
  }

  // Step 7: models whose window is known and smaller than the prompt go aside, unless no model
  // is left, when compaction will be needed.
  void split_by_context() {
    // A prompt size of 0 means unknown, so no model can be called too small.
    if (hints_.prompt_tokens == 0) return;
    std::vector<const ModelSchema*> fit;
    for (const ModelSchema* s : candidates_) {
      // A window equal to the prompt still fits, and an unknown window of 0 is given the benefit
      // of the doubt.
      const bool small = s->context_length != 0 && s->context_length < hints_.prompt_tokens;
      (small ? too_small_ : fit).push_back(s);
    }
    if (!fit.empty()) {
      // The models set aside stay in too_small_ and become the last fallbacks of the decision.
      candidates_ = std::move(fit);
      return;
    }
    log::write(log::Level::info, kAdaptiveRouterLog,
               {{"prompt_tokens", std::to_string(hints_.prompt_tokens)},
                {"candidates", std::to_string(too_small_.size())}},
               "no model fits full prompt — compaction will be needed");
    // candidates_ is left as it was and now holds the same models as too_small_; the flag tells
    // decide() not to list them twice.
    forced_compaction_ = true;
  }

  // Step 8: scores with the context fit, best first; equal scores keep the id order.
  void score() {
    scored_.reserve(candidates_.size());
    for (const ModelSchema* s : candidates_) {
      const ModelProfile* p = tracker_.profile(s->id);
      scored_.push_back(
          {s, router_.score_model(*s, task_, p, hints_.workload) + context_fit(s->context_length, hints_.prompt_tokens),
           p});
    }
    // The order does not pick the winner, draw() does. It sets the order of the fallbacks and
    // which model wins when two draws are equal.
    std::stable_sort(scored_.begin(), scored_.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  }

  // Step 9: one Beta draw per candidate, its prior from the score, its evidence from the
  // profile's successes and failures; the highest draw wins.
  std::pair<size_t, RoutingStrategy> draw() {
    const RouterConfig& cfg = router_.config();
    // Any draw beats this start value, so the first candidate is always taken and chosen and
    // strategy belong to the same model.
    double best = -std::numeric_limits<double>::infinity();
    size_t chosen = 0;
    RoutingStrategy strategy = RoutingStrategy::schema_based;
    for (size_t i = 0; i < scored_.size(); ++i) {
      // Scores may lie outside 0 to 1; unclamped, one of the two prior parts below would turn
      // negative.
      const double s = std::clamp(scored_[i].score, 0.0, 1.0);
      const ModelProfile* p = scored_[i].profile;
      const double a0 = p ? static_cast<double>(p->success_count) : 0.0;
      const double b0 = p ? static_cast<double>(p->fail_count) : 0.0;
      // With a prior strength of 2, a score of 0.8, 3 successes and 1 failure, alpha is 4.6 and
      // beta 1.4, a mean of about 0.77. The floor of 0.01 keeps both shapes above zero, as
      // sample_gamma requires.
      const double alpha = std::max(cfg.prior_strength * s + a0, 0.01);
      const double beta = std::max(cfg.prior_strength * (1 - s) + b0, 0.01);
      // The two draws are separate statements so that their order is fixed, and a given seed
      // repeats the same decision.
      const double g1 = sample_gamma(alpha, rng_);
      const double g2 = sample_gamma(beta, rng_);
      // The share of one gamma value in the sum of two is a Beta value. Both can come out as 0
      // with tiny shapes, and 0.5 then replaces the undefined quotient.
      const double x = g1 + g2 == 0 ? 0.5 : g1 / (g1 + g2);
      if (x > best) {
        best = x;
        chosen = i;
        // The strategy reports how much history the winner has: enough calls, a few, or none. It
        // plays no part in the choice.
        if (p == nullptr) strategy = RoutingStrategy::schema_based;
        else if (p->total_calls >= cfg.min_profile_calls) strategy = RoutingStrategy::profile_based;
        else if (p->total_calls > 0) strategy = RoutingStrategy::exploration;
        else strategy = RoutingStrategy::schema_based;
      }
    }
    return {chosen, strategy};
  }

  // Steps 9 to 15.
  RoutingDecision decide() {
    auto [chosen, strategy] = draw();
    const ModelSchema& pick = *scored_[chosen].schema;
    RoutingDecision d;
    d.model_id = pick.id;
    d.model_name = pick.name;
    d.task = task_;
    d.complexity = complexity_;
    d.strategy = strategy;
    // This is the score, not the random draw, and it can exceed 1 through the bonuses.
    d.predicted_quality = scored_[chosen].score;
    d.context_length = pick.context_length;
    // The fallbacks keep the score order, best first, without the chosen model.
    for (const Scored& s : scored_)
      if (s.schema != &pick) d.fallbacks.push_back(s.schema->id);
    // When compaction is forced, these models are already among the scored ones and would be
    // listed twice.
    if (!forced_compaction_)
      for (const ModelSchema* s : too_small_) d.fallbacks.push_back(s->id);
    const uint64_t pt = hints_.prompt_tokens;
    d.needs_compaction = forced_compaction_ || (pt > 0 && d.context_length > 0 && d.context_length < pt);
    // For a prompt of 9000 tokens and a window of 4096 this reads " [compaction needed:
    // 9000→4096tok]"; otherwise it is empty.
    const std::string suffix =
        d.needs_compaction ? fmt::format(" [compaction needed: {}→{}tok]", pt, d.context_length) : std::string();
    d.reason = fmt::format("{} task → {} via {} (quality: {:.2f}, {} candidates){}", display_name(complexity_),
                           d.model_name, strategy_display(strategy), d.predicted_quality, scored_.size(), suffix);
    return d;
  }

  const AdaptiveRouter& router_;
  std::string_view prompt_;
  const ModelRegistry& registry_;
  const OutcomeTracker& tracker_;
  const RouteHints& hints_;
  RouterRng& rng_;

  TaskComplexity complexity_ = TaskComplexity::simple;
  TaskKind task_ = TaskKind::generate;
  std::vector<const ModelSchema*> candidates_;  // ascending by id
  // Filled by split_by_context in id order and never scored, unless no model fits and the same
  // models remain candidates.
  std::vector<const ModelSchema*> too_small_;
  bool forced_compaction_ = false;
  std::vector<Scored> scored_;
};

}  // namespace

// Every other route function ends here. The working state lives in a fresh Routing object, so the
// router itself stays unchanged.
RoutingDecision AdaptiveRouter::route(std::string_view prompt, const ModelRegistry& registry,
                                      const OutcomeTracker& tracker, const RouteHints& hints, RouterRng& rng) const {
  return Routing(*this, prompt, registry, tracker, hints, rng).run();
}

RoutingDecision AdaptiveRouter::route_prompt(std::string_view prompt, const ModelRegistry& registry,
                                             const OutcomeTracker& tracker) const {
  return route(prompt, registry, tracker, RouteHints{});
}

// With tools set, tool use becomes a required capability, and a prompt that asks for several steps
// also demands several tool calls at first.
RoutingDecision AdaptiveRouter::route_with_tools(std::string_view prompt, const ModelRegistry& registry,
                                                 const OutcomeTracker& tracker) const {
  RouteHints hints;
  hints.has_tools = true;
  return route(prompt, registry, tracker, hints);
}

// Images make vision a required capability and, if no candidate remains, let the cold start look
// for a vision model first.
RoutingDecision AdaptiveRouter::route_with_images(std::string_view prompt, const ModelRegistry& registry,
                                                  const OutcomeTracker& tracker, bool has_tools) const {
  RouteHints hints;
  hints.has_tools = has_tools;
  hints.has_images = true;
  return route(prompt, registry, tracker, hints);
}

RoutingDecision AdaptiveRouter::route_request(std::string_view prompt, const ModelRegistry& registry,
                                              const OutcomeTracker& tracker, const RouteHints& hints) const {
  return route(prompt, registry, tracker, hints);
}

}  // namespace vek::inference
