// The engine: its settings and construction (saved profiles, priors, cache budget), routing and
// statistics through it, and its model side (summaries, removal).
#include "vek-inference/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "records/model_json.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;

// Drives real engines over temporary folders, with handwritten JSON standing in for saved
// profiles, priors and registered models, and runs their coroutines to the end with `block_on`.
// Construction reads the files and the environment, so each case prepares both before it builds an
// engine. The environment belongs to the whole process and is shared by the cases, which is why
// changes to it are scoped or undone. Later engines over the same folder show what reached the
// disk and what stayed in memory.
TEST(InferenceSettings, ModelsDirFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied, because the pointer from `getenv` may no longer hold the old text after `setenv`.
  // `old` is used afterwards only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(InferenceSettings::defaults().models_dir, fs::path("/some/home/.vek/models"));
  unsetenv("HOME");
  EXPECT_EQ(InferenceSettings::defaults().models_dir, fs::path("./.vek/models"));
  if (old) setenv("HOME", saved.c_str(), 1);
}

using vek::testing::ScopedEnv;

TEST(InferenceSettings, DefaultsAndCacheBudget) {
  InferenceSettings s = InferenceSettings::for_models_dir("/m");
  EXPECT_EQ(s.default_local_model, HardwareProfile::detect().recommended_model);
  EXPECT_EQ(s.embedding_model, "Qwen3-Embedding-0.6B");
  EXPECT_EQ(s.small_model, "Qwen3-0.6B");
  EXPECT_FALSE(s.generation_model || s.embedding_model_override || s.classify_model);

  // The suffix keeps the product in 64 bits: 25769803776 does not fit in a 32-bit int.
  const uint64_t fallback = 24576ull * 1048576;
  // The long numbers sit on the two limits. 18446744073709551615 still parses and saturates when
  // scaled to bytes, but one more fails to parse and gives the much smaller default.
  // 17592186044415 is the last count scaled exactly, and 17592186044416 the first to saturate.
  struct Case {
    const char* value;
    uint64_t bytes;
  } cases[] = {{nullptr, fallback},
               {"+512", 536870912},
               {"512", 536870912},
               {"0", 0},
               {"-5", fallback},
               {"1.5", fallback},
               {"", fallback},
               {"+", fallback},
               {" 5", fallback},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", fallback},
               {"17592186044416", UINT64_MAX},
               {"17592186044415", 17592186044415ull * 1048576}};
  for (const auto& c : cases) {
    ScopedEnv env("VEK_INFERENCE_MODEL_CACHE_MB", c.value);
    EXPECT_EQ(backend_cache_budget_bytes(), c.bytes) << (c.value ? c.value : "<unset>");
  }
}

std::string saved_profile(std::string_view id, uint64_t calls) {
  records::ModelProfile p = new_profile(std::string(id), 1700000000);
  p.total_calls = calls;
  p.success_count = calls;
  return records::serialize_profiles_pretty({p});
}

TEST(InferenceEngine, ConstructionLoadsSavedProfilesThenPriors) {
  testing::TempDir t;
  fs::path models = t.path() / ".vek" / "models";
  fs::create_directories(models);
  // A priors path set on the machine running the test could bring in further models and upset the
  // count of three below.
  ScopedEnv no_env_priors("VEK_BENCHMARK_PRIORS_PATH", nullptr);
  {
    records::ModelProfile used = new_profile("used", 1700000000);
    used.total_calls = 3;
    used.success_count = 3;
    records::ModelProfile failed = new_profile("failed", 1700000000);
    failed.fail_count = 5;
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the engine reads it.
    std::ofstream(models / "outcome_profiles.json") << records::serialize_profiles_pretty({used, failed});
    std::ofstream(models / "benchmark_priors.json")
        << R"([{"model_id":"used","overall_score":0.9},{"model_id":"failed","overall_score":0.9},)"
           R"({"model_id":"new","overall_score":0.7}])";
  }
  // Has to exist before the engine, because the message it looks for is logged during
  // construction.
  log::CaptureSink sink;
  InferenceEngine e(InferenceSettings::for_models_dir(models));
  auto stats = async::block_on(e.model_stats());
  std::map<std::string, records::ModelProfile> by_id;
  for (auto& p : stats) by_id.emplace(p.model_id, p);
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.at("used").total_calls, 3u);
  EXPECT_EQ(by_id.at("used").ema_quality, 0.5);  // calls on record: the prior is not applied
  EXPECT_EQ(by_id.at("failed").fail_count, 0u);  // no successful call: replaced by the prior
  EXPECT_EQ(by_id.at("failed").ema_quality, 0.9);
  EXPECT_EQ(by_id.at("new").ema_quality, 0.7);
  auto records = sink.records();
  auto loaded = std::find_if(records.begin(), records.end(),
                             [](const log::Record& r) { return r.message == "loaded persisted model profiles"; });
  ASSERT_NE(loaded, records.end());
  EXPECT_EQ(loaded->target, "vek_inference");
  // Counts the two saved profiles only; "new" comes from the priors, which are applied after the
  // message is written.
  EXPECT_EQ(loaded->fields.at(0).value, "2");

  // A torn file imports nothing and construction goes on.
  std::ofstream(models / "outcome_profiles.json") << "[{\"model_id\":";
  // Removed as well, since its three priors would otherwise fill the tracker and hide whether the
  // torn file imported anything.
  fs::remove(models / "benchmark_priors.json");
  InferenceEngine torn(InferenceSettings::for_models_dir(models));
  EXPECT_TRUE(async::block_on(torn.model_stats()).empty());
}

TEST(InferenceEngine, RouteModelAndItsOverride) {
  testing::TempDir t;
  // Keys or an endpoint from the real environment could make remote models available, and the cold
  // start would not be reached.
  ScopedEnv keys[] = {{"OPENAI_API_KEY", nullptr}, {"ANTHROPIC_API_KEY", nullptr}, {"GOOGLE_API_KEY", nullptr},
                      {"VLLM_MLX_ENDPOINT", nullptr}};
  InferenceSettings s = InferenceSettings::for_models_dir(t.path() / "models");
  InferenceEngine plain(s);
  // An empty home has no generation model available: the fixed cold start.
  records::RoutingDecision d = async::block_on(plain.route_model("What is the capital of France?"));
  EXPECT_EQ(d.model_name, "Qwen3-0.6B");
  EXPECT_EQ(d.reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");

  s.generation_model = "qwen3-4b";
  InferenceEngine pinned(s);
  d = async::block_on(pinned.route_model("please fix this"));
  EXPECT_EQ(d.serialize(),
            R"x({"model_id":"qwen3-4b","model_name":"qwen3-4b","task":"generate","complexity":"code",)x"
            R"x("reason":"preferred generation model override","strategy":"explicit","predicted_quality":0.5,)x"
            R"x("fallbacks":[],"context_length":32768,"needs_compaction":false})x");
  // `pinned` holds its own copy of the settings, so this change reaches only the engine built
  // next.
  s.generation_model = "not-registered";
  // The coroutine uses the engine's members while it runs. The temporary engine lives until the
  // full expression ends, which is after `block_on` has returned.
  d = async::block_on(InferenceEngine(s).route_model(""));
  EXPECT_EQ(d.context_length, 0u);
  EXPECT_EQ(d.model_id, "not-registered");
}

// Two available local models, each in its own folder with the files it needs.
fs::path two_local_models(const fs::path& root) {
  fs::path models = root / ".vek" / "models";
  for (const char* name : {"Acme-A", "Acme-B"}) {
    fs::create_directories(models / name);
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) std::ofstream(models / name / f) << "{}";
  }
  // The entries differ only in id, name and repository, so size, context length and capabilities
  // favour neither. The file goes beside the models folder, not inside it.
  std::ofstream(root / ".vek" / "models.json") << R"([
    {"id":"acme/a","name":"Acme-A","provider":"acme","family":"f","capabilities":["generate"],"context_length":8192,
     "cost":{"size_mb":500},"source":{"type":"mlx","hf_repo":"acme/a"}},
    {"id":"acme/b","name":"Acme-B","provider":"acme","family":"f","capabilities":["generate"],"context_length":8192,
     "cost":{"size_mb":500},"source":{"type":"mlx","hf_repo":"acme/b"}}])";
  return models;
}

TEST(InferenceEngine, RouteModelSkipsOpenBreakersAndRateLimitedModels) {
  testing::TempDir t;
  // `HF_HOME` points into the temporary folder, so models already cached on the machine cannot
  // influence the candidates.
  ScopedEnv keys[] = {{"OPENAI_API_KEY", nullptr}, {"ANTHROPIC_API_KEY", nullptr}, {"GOOGLE_API_KEY", nullptr},
                      {"VLLM_MLX_ENDPOINT", nullptr}, {"HF_HOME", (t.path() / "hf").c_str()}};
  InferenceEngine e(InferenceSettings::for_models_dir(two_local_models(t.path())));
  const std::string prompt = "What is the capital of France?";
  // One fallback proves that both models are candidates at the start; without this, the later
  // exclusions would show nothing.
  EXPECT_EQ(async::block_on(e.route_model(prompt)).fallbacks.size(), 1u);
  // Three failures in a row are enough to open this model's breaker, as the state checked after
  // the loop confirms.
  for (int i = 0; i < 3; ++i) e.router().breakers().record_failure("acme/a");
  // Repeated because one decision for acme/b could also occur with both models eligible, and
  // because many routings must leave the open breaker as it was.
  for (int i = 0; i < 20; ++i) {
    records::RoutingDecision d = async::block_on(e.route_model(prompt));
    EXPECT_EQ(d.model_id, "acme/b");
    EXPECT_TRUE(d.fallbacks.empty());
  }
  EXPECT_EQ(e.router().breakers().get("acme/a")->state, BreakerState::open);  // routing claimed nothing
  // The lambda's captures live in the closure object, not in the coroutine. The closure is a
  // temporary of this full expression, so it outlasts the run.
  async::block_on([&]() -> boost::asio::awaitable<void> {
    auto tracker = co_await e.tracker().write();
    // `begin` supplies the handle that `record_failure` closes. Only the tracker hears of this
    // failure and acme/b's breaker is not touched, so the exclusion that follows rests on the 429
    // text in the tracker.
    tracker->record_failure(tracker->begin("acme/b", records::TaskKind::generate, "r"), "API returned 429");
  }());
  // Neither is a candidate now: the fixed cold start.
  EXPECT_EQ(async::block_on(e.route_model(prompt)).reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");
}

TEST(InferenceEngine, StatisticsAreSavedAndEnginesKeepTheirOwn) {
  testing::TempDir t;
  fs::path models = t.path() / "models";
  InferenceEngine a(InferenceSettings::for_models_dir(models));
  InferenceEngine b(InferenceSettings::for_models_dir(models));
  async::block_on([&]() -> boost::asio::awaitable<void> {
    auto tracker = co_await a.tracker().write();
    tracker->record_success(tracker->begin("m", records::TaskKind::generate, "r"), 100, 0, 250);
  }());
  // Both engines were built while the folder held no profiles. The success lives in the tracker of
  // `a` alone, so `b` does not see it.
  EXPECT_TRUE(async::block_on(b.model_stats()).empty());
  auto stats = async::block_on(a.model_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].quality_per_1k_tokens, 2.0);
  EXPECT_EQ(profiles_json({}), "[]");
  EXPECT_EQ(profiles_json(stats), "[" + stats[0].serialize() + "]");

  ASSERT_TRUE(async::block_on(a.save_outcome_profiles()));
  // Nothing is recorded between the listing and the save, so the file must match the listing
  // exactly, order included.
  EXPECT_EQ(*file::read_all(models / "outcome_profiles.json"), records::serialize_profiles_pretty(stats));
  // A new engine is needed to see the file, because saved profiles are loaded only during
  // construction.
  InferenceEngine reread(InferenceSettings::for_models_dir(models));
  EXPECT_EQ(async::block_on(reread.model_stats()), stats);
  EXPECT_EQ(reread.prepare_speech_runtime(), models);
}

TEST(ModelSummary, FromSchemaAndItsJson) {
  testing::TempDir t;
  // Aggregate initialisation sets the folder and leaves `default_local_model` empty, which the
  // listing does not need.
  InferenceEngine e(InferenceSettings{t.path() / ".vek" / "models"});
  auto all = e.list_models_unified();
  // No models.json is written here, so all 39 come with the program, and the number changes with
  // that set. Asserting it first also keeps `back()` off an empty vector.
  ASSERT_EQ(all.size(), 39u);
  // The listing ascends by id, so the last entry has the greatest id; registering one that sorts
  // after it would change the expected text.
  EXPECT_EQ(model_summaries_json({all.back()}),
            R"([{"id":"vllm-mlx/qwen2.5-vl-3b:4bit","name":"Qwen2.5-VL-3B-vLLM","provider":"qwen",)"
            R"("capabilities":["generate","vision","video_understanding","grounding","tool_use"],"param_count":"3B",)"
            R"("size_mb":2500,"context_length":32768,"available":false,"is_local":true}])");
  EXPECT_EQ(model_summaries_json({}), "[]");
}

TEST(InferenceEngine, RemoveModelDeletesOnlyTheSchemasFolder) {
  testing::TempDir t;
  fs::path models = t.path() / ".vek" / "models";
  // A file in a nested folder makes the removal prove that it is recursive.
  fs::create_directories(models / "Qwen3-4B" / "sub");
  std::ofstream(models / "Qwen3-4B" / "sub" / "f") << "x";
  // Shares its beginning with the removed folder's name, so matching by prefix would delete it too
  // and fail the test.
  fs::create_directories(models / "Qwen3-4B-MLX");
  InferenceEngine e(InferenceSettings{models});
  ASSERT_TRUE(e.remove_model("QWEN3-4B"));
  EXPECT_FALSE(fs::exists(models / "Qwen3-4B"));
  EXPECT_TRUE(fs::exists(models / "Qwen3-4B-MLX"));
  // Succeeds because the registry still knows the model after its folder is gone; removing an
  // absent folder is no error, unlike naming an unknown model.
  EXPECT_TRUE(e.remove_model("Qwen3-4B"));  // already gone
  auto missing = e.remove_model("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "model not found: nothing");
  EXPECT_TRUE(fs::exists(models));
}

}  // namespace
}  // namespace vek::inference
