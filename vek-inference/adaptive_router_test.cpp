// The router's filters, scores and decisions on registries made for each case: score
// arithmetic, cold starts, quality-first narrowing, the context split, breakers and rate limits,
// strategies, and the Thompson draw.
#include "vek-inference/adaptive_router.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

using records::ModelCapability;
using records::ModelProfile;
using records::ModelSchema;
using records::ModelSource;
using records::RoutingDecision;
using records::RoutingStrategy;
using records::RoutingWorkload;
using records::TaskComplexity;
using records::TaskKind;
using C = ModelCapability;

// Both prompts are picked for the class the router puts them in: this one comes out as a code
// task, the next as a simple one. Rewording either can change the needed capabilities and the
// cold-start model, and so many expectations below.
constexpr std::string_view kCodePrompt = "please fix the parser";
constexpr std::string_view kSimplePrompt = "What is the capital of France?";

// Builds a local model whose size counts twice in routing: against the memory budget and in the
// size prior. With 2500 MB and 50 tokens per second the quality guess is 0.6, and 200 tokens take
// 4000 ms, a latency score of 0.6.
ModelSchema mlx(std::string id, uint64_t size_mb, double tps, std::vector<C> caps = {C::generate, C::code}) {
  ModelSchema s;
  s.id = id;
  s.name = id + "-name";
  s.provider = "qwen";
  s.capabilities = std::move(caps);
  s.context_length = 32768;
  s.cost.size_mb = size_mb;
  s.performance.tokens_per_second = tps;
  s.source.kind = ModelSource::Mlx{"repo/" + id, std::nullopt};
  s.available = true;
  return s;
}

// Builds a remote model with no size, so its quality guess stays at 0.5. The 800 ms latency scores
// 0.92 and the output price of 15 scores 0.85; tests that need a poor model overwrite these two
// fields.
ModelSchema remote(std::string id, std::string provider, std::vector<C> caps = {C::generate, C::code}) {
  ModelSchema s;
  s.id = id;
  s.name = id + "-name";
  s.provider = std::move(provider);
  s.capabilities = std::move(caps);
  s.context_length = 200000;
  s.performance.latency_p50_ms = 800;
  s.cost.output_per_mtok = 15;
  ModelSource::RemoteApi r;
  r.endpoint = "https://api.example";
  r.api_key_env = "KEY";
  s.source.kind = r;
  s.available = true;
  return s;
}

// One isolated routing setup per test, with its own clock, breakers, registry, tracker and fixed
// random seed, so draws repeat from run to run and nothing carries over between two instances.
struct World {
  uint64_t now = 1'000'000;
  // The breakers read the time through the captured pointer, so advancing `now` is enough to pass
  // a cooldown without sleeping. The instance must stay at its address for as long as the breakers
  // are used.
  std::shared_ptr<CircuitBreakers> breakers = std::make_shared<CircuitBreakers>(300, 3, [this] { return now; });
  HardwareProfile hw = HardwareProfile::from_memory(16384, 8);  // budget 6672, Qwen3-8B-MLX
  RouterConfig config;
  ModelRegistry registry{"/nonexistent/models"};
  OutcomeTracker tracker;
  RouterRng rng{42};

  void add(ModelSchema s) { vek::testing::insert_as_is(registry, std::move(s)); }
  // A new router is built for each call, so a test may change `config` between two routes and have
  // it take effect. The breakers are shared through the pointer, so their state outlives each
  // router.
  AdaptiveRouter router() const { return AdaptiveRouter(hw, config, breakers); }
  RoutingDecision route(std::string_view prompt, RouteHints hints = {}) {
    return router().route(prompt, registry, tracker, hints, rng);
  }
  // Puts a ready-made profile into the tracker; calling it again for the same id makes the new
  // numbers count. The success and failure counts are set apart from `calls` and need not add up
  // to it.
  void profile(const std::string& id, uint64_t calls, double quality, uint64_t successes = 0, uint64_t failures = 0) {
    ModelProfile p = new_profile(id, 1);
    p.total_calls = calls;
    p.success_count = successes;
    p.fail_count = failures;
    p.ema_quality = quality;
    tracker.import_profiles({p});
  }
};

TEST(RouterScore, Arithmetic) {
  World w;
  AdaptiveRouter r = w.router();
  ProfileMap none;
  // Quality 0.6, latency 0.6 and cost 1 with the interactive weights: 0.45 × 0.6 + 0.4 × 0.6 +
  // 0.15 = 0.66, then 0.15 + 0.1 of local bonuses give 0.91.
  EXPECT_NEAR(r.score_model(mlx("a", 2500, 50), TaskKind::code, none, RoutingWorkload::interactive), 0.91, 1e-12);
  ModelSchema api = remote("b", "acme");
  // No local bonus applies to a remote model: 0.45 × 0.5 + 0.4 × 0.92 + 0.15 × 0.85 = 0.7205.
  EXPECT_NEAR(r.score_model(api, TaskKind::code, none, RoutingWorkload::interactive), 0.7205, 1e-12);
  ModelSchema moe = mlx("c", 2500, 50);
  // The tag halves the speed used for the latency estimate; the other terms stay as for the first
  // model, so the score drops by 0.4 × 0.4 = 0.16.
  moe.tags = {"moe"};
  // 25 tokens per second: 8000 ms for 200 tokens, latency score 0.2.
  EXPECT_NEAR(r.score_model(moe, TaskKind::code, none, RoutingWorkload::interactive), 0.75, 1e-12);
  // Batch: 0.6 × 0.6 + 0.15 × 0.6 + 0.25 × 1 + 0.15 + 0.08 + 0.1.
  EXPECT_NEAR(r.score_model(mlx("a", 2500, 50), TaskKind::code, none, RoutingWorkload::batch), 1.03, 1e-12);
  // Size 0 and a missing speed both count as unknown, so quality and latency each fall back to
  // 0.5. The last bonus is 0.2 here, against 0.1 for the in-process kind.
  ModelSchema vllm = mlx("v", 0, 0);
  vllm.performance.tokens_per_second.reset();
  vllm.source.kind = ModelSource::VllmMlx{"http://127.0.0.1:1", "v"};
  // 0.45 × 0.5 + 0.4 × 0.5 + 0.15 + 0.15 + 0.2
  EXPECT_NEAR(r.score_model(vllm, TaskKind::code, none, RoutingWorkload::interactive), 0.925, 1e-12);

  // One call of two: half guess, half evidence (quality 0.9, latency 1000 ms).
  ProfileMap one;
  ModelProfile p = new_profile("a", 1);
  // `min_profile_calls` is 2, so one call gives the evidence half the weight: quality (0.6 + 0.9)
  // / 2 = 0.75, and latency (0.6 + 0.9) / 2 = 0.75, as 1000 ms scores 0.9.
  p.total_calls = 1;
  p.total_latency_ms = 1000;
  p.ema_quality = 0.9;
  one.emplace("a", p);
  EXPECT_NEAR(r.score_model(mlx("a", 2500, 50), TaskKind::code, one, RoutingWorkload::interactive),
              0.45 * 0.75 + 0.4 * 0.75 + 0.15 + 0.15 + 0.1, 1e-12);
  // A prior profile (no calls): the task's quality and latency replace the guesses.
  p.total_calls = 0;
  p.task_stats["code"] = records::TaskStats{0, 0, 0, 2000.0, 0.95};
  // Assignment is needed because the key is already in the map, where `emplace` would leave the
  // old profile in place.
  one["a"] = p;
  EXPECT_NEAR(r.score_model(mlx("a", 2500, 50), TaskKind::code, one, RoutingWorkload::interactive),
              0.45 * 0.95 + 0.4 * 0.8 + 0.15 + 0.15 + 0.1, 1e-12);
}

TEST(RouterScore, ContextFitAndSizePrior) {
  // The window is twice the prompt, and the bonus grows linearly from 0 at ratio 1 to 0.1 at ratio
  // 4: 0.1 × (2 − 1) / 3.
  EXPECT_NEAR(context_fit(8192, 4096), 0.1 / 3, 1e-12);
  EXPECT_EQ(context_fit(16384, 4096), 0.1);
  EXPECT_EQ(context_fit(100000, 4096), 0.1);
  EXPECT_EQ(context_fit(4096, 4096), 0.0);
  EXPECT_EQ(context_fit(2048, 4096), -0.15);
  // A zero on either side means the size is unknown, which earns neither the bonus nor the −0.15
  // penalty.
  EXPECT_EQ(context_fit(0, 4096), 0.0);
  EXPECT_EQ(context_fit(2048, 0), 0.0);
  // Size 0 is treated like a missing size and gets 0.5, more than the 0.4 of a known tiny model.
  // The pairs 999/1000 and 5999/6000 pin two of the steps from both sides.
  std::map<std::optional<uint64_t>, double> priors{{std::nullopt, 0.5}, {0, 0.5},    {999, 0.4},   {1000, 0.5},
                                                   {2999, 0.6},         {5999, 0.7}, {6000, 0.75}};
  for (auto [mb, prior] : priors) {
    ModelSchema s;
    s.cost.size_mb = mb;
    EXPECT_EQ(size_prior(s), prior);
  }
}

TEST(RouterScore, SeveralStepsAndFrontierModels) {
  EXPECT_TRUE(asks_for_several_steps("1. add a test\n2. fix the bug"));
  // The numbers need be neither consecutive nor at the start of a line.
  EXPECT_TRUE(asks_for_several_steps("1) one 3) three"));
  EXPECT_FALSE(asks_for_several_steps("1. only one item"));
  EXPECT_TRUE(asks_for_several_steps("do this and also that"));
  EXPECT_TRUE(asks_for_several_steps("- add x\n- fix y"));
  // Two bullets count even when they repeat the same verb.
  EXPECT_TRUE(asks_for_several_steps("- add x\n- add y"));
  EXPECT_FALSE(asks_for_several_steps("- add x"));
  EXPECT_TRUE(is_frontier_remote(remote("a", "openai")));
  // The provider is compared with its case, so a differently spelled id is not frontier.
  EXPECT_FALSE(is_frontier_remote(remote("a", "OpenAI")));
  EXPECT_FALSE(is_frontier_remote(remote("a", "openai", {C::speech_to_text})));
  EXPECT_FALSE(is_frontier_remote(mlx("a", 1, 1)));
}

TEST(Router, SingleCandidateExactDecision) {
  World w;
  w.add(mlx("qwen-4b", 2500, 50));
  w.add(mlx("big", 7000, 50));                                  // above the memory budget
  w.add(mlx("tts", 100, 50, {C::text_to_speech}));              // lacks the capability
  ModelSchema off = mlx("off", 100, 50);
  off.available = false;
  w.add(off);
  RoutingDecision d = w.route(kCodePrompt);
  // The whole text is compared, so field order and number formatting are pinned too. The predicted
  // quality is the score itself, not the random draw. The middle literal needs its own delimiter
  // because its text contains a closing parenthesis followed by a quote.
  EXPECT_EQ(d.serialize(),
            R"({"model_id":"qwen-4b","model_name":"qwen-4b-name","task":"code","complexity":"code",)"
            R"x("reason":"Code task → qwen-4b-name via SchemaBased (quality: 0.91, 1 candidates)",)x"
            R"("strategy":"schema_based","predicted_quality":0.91,"fallbacks":[],"context_length":32768,)"
            R"("needs_compaction":false})");
}

TEST(Router, ColdStarts) {
  World w;
  RoutingDecision d = w.route(kSimplePrompt);
  EXPECT_EQ(d.model_id, "Qwen3-0.6B");
  EXPECT_EQ(d.reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");
  EXPECT_EQ(d.context_length, 0u);
  EXPECT_EQ(d.predicted_quality, 0.5);
  EXPECT_EQ(w.route("design a cache").model_name, "Qwen3-8B-MLX");  // complex: the recommended model

  // The fixed name is looked up by name; an unavailable twin still gives its id.
  ModelSchema twin = mlx("mlx/qwen3-4b", 2400, 90);
  twin.name = "Qwen3-4B-MLX";
  // Being unavailable keeps the twin from becoming a candidate, so the route still ends in the
  // cold start, where the lookup supplies its id and context length while the displayed name stays
  // the fixed one.
  twin.available = false;
  w.add(twin);
  d = w.route(kCodePrompt);
  EXPECT_EQ(d.model_id, "mlx/qwen3-4b");
  EXPECT_EQ(d.model_name, "Qwen3-4B");
  EXPECT_EQ(d.context_length, 32768u);

  // Quality first: the available frontier model with the highest size prior. Both are refused
  // as candidates (rate-limited), yet remain cold-start choices.
  ModelSchema sized = remote("openai/sized", "openai", {C::generate});
  // 5000 MB gives a size prior of 0.7, above the 0.5 of the model without a size; the decision
  // reports that prior as its predicted quality.
  sized.cost.size_mb = 5000;
  w.add(sized);
  w.add(remote("anthropic/unsized", "anthropic", {C::generate}));
  for (const char* id : {"openai/sized", "anthropic/unsized"}) {
    w.tracker.record_failure(w.tracker.begin(id, TaskKind::generate, "r"), "429");
  }
  d = w.route(kSimplePrompt);
  EXPECT_EQ(d.model_id, "openai/sized");
  EXPECT_EQ(d.reason, "Simple task → openai/sized-name (quality-first cold start)");
  EXPECT_EQ(d.predicted_quality, 0.7);
  EXPECT_EQ(d.strategy, RoutingStrategy::schema_based);
  w.config.quality_first = false;
  EXPECT_EQ(w.route(kSimplePrompt).model_id, "Qwen3-0.6B");

  // Vision: a frontier vision model first, else any vision model.
  w.add(mlx("local-vl", 9000, 10, {C::generate, C::vision}));
  d = w.route(kSimplePrompt, RouteHints{.has_images = true});
  // At 9000 MB the model exceeds the budget of 6672 and cannot be a candidate, yet the vision
  // fallback still names it.
  EXPECT_EQ(d.model_id, "local-vl");
  EXPECT_EQ(d.reason, "Simple task → local-vl-name (cold start, vision fallback)");
}

TEST(Router, QualityFirstNarrowing) {
  World w;
  w.add(remote("frontier", "openai"));
  w.add(mlx("local", 2500, 50));
  // Nine calls at 0.85 pass both bars, 8 calls and 0.8. The proven local model then stands alone:
  // the frontier one is not even a fallback.
  w.profile("local", 9, 0.85);
  RoutingDecision d = w.route(kCodePrompt);
  EXPECT_EQ(d.model_id, "local");
  EXPECT_TRUE(d.fallbacks.empty());
  EXPECT_EQ(d.strategy, RoutingStrategy::profile_based);

  // One call short of the minimum, so the good quality no longer helps and the frontier model is
  // the one left.
  w.profile("local", 7, 0.85);
  d = w.route(kCodePrompt);
  EXPECT_EQ(d.model_id, "frontier");
  EXPECT_TRUE(d.fallbacks.empty());

  // Batch work is not narrowed: both are scored.
  d = w.route(kCodePrompt, RouteHints{.workload = RoutingWorkload::batch});
  EXPECT_EQ(d.fallbacks.size(), 1u);
  // Without a frontier candidate every candidate is scored.
  World local_only;
  local_only.add(mlx("a", 2500, 50));
  local_only.add(mlx("b", 2500, 50));
  EXPECT_EQ(local_only.route(kCodePrompt).fallbacks.size(), 1u);
}

TEST(Router, ContextSplit) {
  log::CaptureSink sink;
  World w;
  w.config.quality_first = false;
  ModelSchema a = mlx("a", 2500, 50), b = mlx("b", 2500, 50);
  a.context_length = 8192;
  b.context_length = 4096;
  w.add(a);
  w.add(b);
  // The larger window fits better (+0.0 for both: r < 1 gives −0.15 each), a is first by id.
  for (int i = 0; i < 20; ++i) {
    // Both windows are below 10000 tokens and take the same penalty, so either model may win the
    // draw. The checks therefore read the window from the decision, and the loop gives both
    // outcomes a chance.
    RoutingDecision d = w.route(kCodePrompt, RouteHints{.prompt_tokens = 10000});
    EXPECT_TRUE(d.needs_compaction);
    EXPECT_EQ(d.fallbacks.size(), 1u);
    EXPECT_TRUE(d.reason.ends_with(fmt::format(" [compaction needed: 10000→{}tok]", d.context_length))) << d.reason;
  }
  auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "no model fits full prompt — compaction will be needed");
  EXPECT_EQ(records.back().target, "vek_inference::adaptive_router");
  EXPECT_EQ(records.back().fields.at(1).value, "2");

  World fits;
  fits.config.quality_first = false;
  // The id sorts after "a", so winning cannot come from id order; it wins because 32768 tokens
  // hold the prompt and 8192 do not.
  ModelSchema big = mlx("z-big", 2500, 50);
  big.context_length = 32768;
  fits.add(big);
  fits.add(a);
  RoutingDecision d = fits.route(kCodePrompt, RouteHints{.prompt_tokens = 10000});
  EXPECT_EQ(d.model_id, "z-big");
  EXPECT_EQ(d.fallbacks, std::vector<std::string>{"a"});  // the too-small one, after the scored
  EXPECT_FALSE(d.needs_compaction);
  EXPECT_NEAR(d.predicted_quality, 0.91 + 0.1 * (3.2768 - 1) / 3, 1e-12);
}

TEST(Router, BreakersAndRateLimits) {
  log::CaptureSink sink;
  World w;
  w.add(mlx("a", 2500, 50));
  w.add(mlx("b", 2500, 50));
  // Three failures are exactly the threshold that opens the breaker.
  for (int i = 0; i < 3; ++i) w.breakers->record_failure("a");
  RoutingDecision d = w.route(kCodePrompt);
  EXPECT_EQ(d.model_id, "b");
  EXPECT_TRUE(d.fallbacks.empty());
  auto records = sink.records();
  auto skipped = std::find_if(records.begin(), records.end(),
                              [](const log::Record& r) { return r.message == "skipped by circuit breaker"; });
  ASSERT_NE(skipped, records.end());
  EXPECT_EQ(skipped->fields.at(0).value, "a");

  // Past the cooldown the model is a candidate again, and routing claims no probe.
  w.now += 300;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.route(kCodePrompt).fallbacks.size(), 1u);
  EXPECT_EQ(w.breakers->get("a")->state, BreakerState::open);
  // A generation that attempts it claims the probe: half-open, no candidate while it runs.
  ASSERT_TRUE(w.breakers->allow("a"));
  EXPECT_EQ(w.route(kCodePrompt).model_id, "b");
  // A probe that never reports stops keeping the model out after another cooldown.
  w.now += 300;
  EXPECT_EQ(w.route(kCodePrompt).fallbacks.size(), 1u);

  // Rate-limited models are no candidates; no breaker event names them.
  World limited;
  limited.add(mlx("a", 2500, 50));
  limited.add(mlx("b", 2500, 50));
  // The failure goes to the tracker alone, and this instance's breakers have recorded nothing, so
  // the rate-limit filter is what removes the model.
  limited.tracker.record_failure(limited.tracker.begin("a", TaskKind::code, "r"), "API returned 429");
  log::CaptureSink quiet;
  EXPECT_EQ(limited.route(kCodePrompt).model_id, "b");
  for (const auto& r : quiet.records()) EXPECT_NE(r.message, "skipped by circuit breaker");
}

TEST(Router, StrategiesAndEqualScores) {
  // The call count against `min_profile_calls` of 2 decides the strategy: none, some but too few,
  // or enough.
  struct Case {
    uint64_t calls;
    RoutingStrategy strategy;
    const char* shown;
  } cases[] = {{0, RoutingStrategy::schema_based, "SchemaBased"},
               {1, RoutingStrategy::exploration, "Exploration"},
               {2, RoutingStrategy::profile_based, "ProfileBased"}};
  for (const auto& c : cases) {
    World w;
    w.add(mlx("a", 2500, 50));
    w.profile("a", c.calls, 0.5);
    RoutingDecision d = w.route(kCodePrompt);
    EXPECT_EQ(d.strategy, c.strategy);
    EXPECT_NE(d.reason.find(std::string("via ") + c.shown), std::string::npos) << d.reason;
  }
  World w;
  w.config.quality_first = false;
  // Added out of order on purpose, so ascending fallbacks must come from the router's ordering and
  // not from insertion.
  for (const char* id : {"d", "b", "c", "a"}) w.add(mlx(id, 2500, 50));
  RoutingDecision d = w.route(kCodePrompt);
  std::vector<std::string> rest;
  for (const char* id : {"a", "b", "c", "d"})
    if (d.model_id != id) rest.push_back(id);
  EXPECT_EQ(d.fallbacks, rest);  // equal scores keep ascending id order
}

TEST(Router, ToolsAskForMultipleCallsOnlyWhenSomeModelHasThem) {
  World w;
  w.add(mlx("plain", 2500, 50, {C::generate, C::code, C::tool_use}));
  const std::string_view steps = "1. Add a test\n2. Fix the bug";
  EXPECT_EQ(w.route(steps, RouteHints{.has_tools = true}).model_id, "plain");  // retried without it
  w.add(mlx("multi", 2500, 50, {C::generate, C::code, C::tool_use, C::multi_tool_call}));
  EXPECT_EQ(w.route(steps, RouteHints{.has_tools = true}).model_id, "multi");
  // A single bullet does not ask for several steps, so multiple calls are not required and both
  // models are candidates.
  EXPECT_EQ(w.route("- add x", RouteHints{.has_tools = true}).fallbacks.size(), 1u);
}

TEST(Router, ThompsonDrawFavoursTheBetterScoreButTriesTheOther) {
  World w;
  w.config.quality_first = false;
  w.add(mlx("good", 2500, 50));                          // 0.91
  ModelSchema poor = remote("poor", "acme");
  poor.performance.latency_p50_ms = 9000;
  poor.cost.output_per_mtok = 200;
  w.add(poor);                                           // 0.45 × 0.5 + 0.4 × 0.1 = 0.265
  int good = 0;
  const int n = 2000;
  for (int i = 0; i < n; ++i) good += w.route(kCodePrompt).model_id == "good";
  // The bounds are loose: more than 1500 of 2000 draws for the better score, but not all of them,
  // or the other model would never gather statistics.
  EXPECT_GT(good, n * 3 / 4);
  EXPECT_LT(good, n);
  // Evidence outweighs the prior: many failures of "good" hand most draws to the other.
  w.profile("good", 20, 0.5, 2, 200);
  good = 0;
  for (int i = 0; i < n; ++i) good += w.route(kCodePrompt).model_id == "good";
  EXPECT_LT(good, n / 2);
}

TEST(Router, GammaSamplerMeans) {
  RouterRng rng(7);
  for (double shape : {0.05, 0.5, 1.0, 2.5, 40.0}) {
    double sum = 0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) sum += sample_gamma(shape, rng);
    // The mean of a Gamma(shape, 1) variable is its shape. The fixed 0.01 keeps the tolerance
    // usable for the smallest shape, where 5 percent would be just 0.0025.
    EXPECT_NEAR(sum / n, shape, 0.05 * shape + 0.01) << shape;
  }
}

}  // namespace
}  // namespace vek::inference
