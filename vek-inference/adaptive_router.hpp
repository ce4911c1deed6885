// The adaptive router: picks the model for a prompt that names none. It classifies the prompt,
// keeps the registry models that have the needed capabilities, are available, fit the memory
// budget and the limits, are not rate-limited and whose breaker lets them pass, narrows them to
// frontier remote or proven local models for interactive work, splits off those whose context
// window is too small, scores the rest by quality, latency and cost for the workload, and
// draws the winner by Thompson sampling, so models with thin statistics still get tried. With no
// candidate it falls back to fixed cold-start choices.
//
// An `AdaptiveRouter` is built once per engine and never changes; `route` may run on any
// number of threads at once. It reads the registry and the tracker (the caller holds the
// tracker's read guard) and takes the breakers' lock once per candidate; it changes no state
// but the per-thread random generator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/generate.hpp"
#include "records/model.hpp"
#include "records/routing.hpp"
#include "vek-inference/detail/hardware.hpp"
#include "vek-inference/detail/outcome_tracker.hpp"
#include "vek-inference/detail/routing_ext.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

struct RouterConfig {
  std::optional<uint64_t> max_latency_ms;
  std::optional<double> max_cost_per_1k_tokens;
  uint64_t min_profile_calls = 2;  // from this many calls a model's own statistics decide alone
  double prior_strength = 2.0;     // weight of the score in the sampling prior
  uint64_t proven_min_calls = 8;
  double proven_min_quality = 0.8;
  bool local_enabled = true;
  bool quality_first = true;
};

// What the router is told about a request besides its prompt.
struct RouteHints {
  bool has_tools = false;
  bool has_images = false;
  uint64_t prompt_tokens = 0;  // 0: unknown
  records::RoutingWorkload workload = records::RoutingWorkload::interactive;
  // `classify_task` of the prompt when the caller made it already. A fenced block can take
  // milliseconds to parse, so callers classify before they take the tracker's read guard.
  std::optional<records::TaskComplexity> complexity;
};

// The random source of the draws (xoshiro256**, a small fast generator); the router's own is
// one per thread, seeded by the system.
class RouterRng {
 public:
  using result_type = uint64_t;
  explicit RouterRng(uint64_t seed);
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()();

 private:
  uint64_t s_[4];
};

class AdaptiveRouter {
 public:
  // With a new breaker registry: 300 s cooldown, threshold 3.
  AdaptiveRouter(HardwareProfile hardware, RouterConfig config);
  AdaptiveRouter(HardwareProfile hardware, RouterConfig config, std::shared_ptr<CircuitBreakers> breakers);

  const HardwareProfile& hardware() const { return hardware_; }
  const RouterConfig& config() const { return config_; }
  // Shared with the generation, which records each attempt's outcome there.
  CircuitBreakers& breakers() const { return *breakers_; }

  records::RoutingDecision route(std::string_view prompt, const ModelRegistry& registry,
                                 const OutcomeTracker& tracker, const RouteHints& hints) const;
  records::RoutingDecision route(std::string_view prompt, const ModelRegistry& registry,
                                 const OutcomeTracker& tracker, const RouteHints& hints, RouterRng& rng) const;

  // The entry points of the callers.
  records::RoutingDecision route_prompt(std::string_view prompt, const ModelRegistry& registry,
                                        const OutcomeTracker& tracker) const;
  records::RoutingDecision route_with_tools(std::string_view prompt, const ModelRegistry& registry,
                                            const OutcomeTracker& tracker) const;
  records::RoutingDecision route_with_images(std::string_view prompt, const ModelRegistry& registry,
                                             const OutcomeTracker& tracker, bool has_tools) const;
  records::RoutingDecision route_request(std::string_view prompt, const ModelRegistry& registry,
                                         const OutcomeTracker& tracker, const RouteHints& hints) const;

  // Whether a registry model is a candidate; logs "skipped by circuit breaker" for a breaker
  // that refuses.
  bool accept_candidate(const records::ModelSchema& s, const std::vector<records::ModelCapability>& required,
                        const OutcomeTracker& tracker) const;
  // A local model whose statistics for the task (or overall) show enough good calls.
  bool is_proven_local(const records::ModelSchema& s, records::TaskKind task, const OutcomeTracker& tracker) const;
  // The base score: quality, latency and cost weighted for the workload, plus the local bonuses.
  double score_model(const records::ModelSchema& s, records::TaskKind task, const ProfileMap& profiles,
                     records::RoutingWorkload workload) const;
  // The same with the model's profile already looked up (null without one).
  double score_model(const records::ModelSchema& s, records::TaskKind task, const records::ModelProfile* profile,
                     records::RoutingWorkload workload) const;

 private:
  HardwareProfile hardware_;
  RouterConfig config_;
  std::shared_ptr<CircuitBreakers> breakers_;
};

// A remote chat model of one of the three frontier providers (not a speech model).
bool is_frontier_remote(const records::ModelSchema& s);
// The quality guess from the model's size.
double size_prior(const records::ModelSchema& s);
// The context-fit term of a candidate for a prompt of `prompt_tokens`.
double context_fit(uint64_t context_length, uint64_t prompt_tokens);
// Whether a lower-cased prompt asks for several steps (numbered items, a multi-edit phrase, or
// two bullet verbs).
bool asks_for_several_steps(std::string_view lower_prompt);
// One Gamma(shape, 1) variate.
double sample_gamma(double shape, RouterRng& rng);

}  // namespace vek::inference
