// Choosing a model by capability: named lookups, the two orderings, repositories for external
// generators, and the small-model ladder over the local folders.
#include "vek-inference/detail/router.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/provider_fake.hpp"
#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelCapability;
using records::ModelSchema;
using records::ModelSource;
using C = ModelCapability;

// Checks model selection against registries filled with hand-built schemas, where each entry is
// shaped so that one rule decides its place. Errors are compared by their full text, which fixes
// the wording as well as the failure kind. The ladder test writes tiny model.gguf files into a
// temporary folder: fitting depends on the sizes in the table and on the files existing, not on
// their content. Its downloads accumulate, so its steps depend on their order.
ModelSchema schema(std::string id, std::string name, decltype(ModelSource::kind) kind, std::vector<C> caps, bool available,
                   std::optional<uint64_t> latency = std::nullopt, std::optional<uint64_t> size = std::nullopt) {
  ModelSchema s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.capabilities = std::move(caps);
  s.source.kind = std::move(kind);
  s.available = available;
  s.performance.latency_p50_ms = latency;
  s.cost.size_mb = size;
  return s;
}

ModelSource::Mlx mlx_src(std::string repo) { return ModelSource::Mlx{std::move(repo), std::nullopt}; }
// Readiness ranking looks only at which source alternative is held, not at these fields.
ModelSource::RemoteApi remote_src() {
  ModelSource::RemoteApi r;
  r.endpoint = "https://x";
  r.api_key_env = "K";
  return r;
}

// Reducing schemas to names lets one comparison check both membership and order.
std::vector<std::string> names(const std::vector<ModelSchema>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

TEST(CapabilitySelection, NamedLookups) {
  ModelRegistry r("/nonexistent");
  vek::testing::insert_as_is(r, schema("kokoro-6", "Kokoro-82M-6bit", mlx_src("repo/k6"), {C::text_to_speech}, true));
  // This id equals the first entry's name, so the same text matches both entries; a lookup by name
  // first would return the Kokoro schema instead of "other".
  vek::testing::insert_as_is(r, schema("Kokoro-82M-6bit", "other", ModelSource::Local{}, {C::text_to_speech}, false));
  vek::testing::insert_as_is(r, schema("flux", "Flux", remote_src(), {C::image_generation}, false));
  // An exact id wins over a name; a named schema is returned whatever its source and readiness.
  auto by_id = models_for_capability(r, C::text_to_speech, "Kokoro-82M-6bit");
  // The assertion stops the test before an errored result is dereferenced.
  ASSERT_TRUE(by_id);
  EXPECT_EQ(names(*by_id), std::vector<std::string>{"other"});
  // Flux is remote and unavailable, so the unnamed pick would filter it out; naming it bypasses
  // that filter.
  EXPECT_EQ(names(*pick_model_for_capability(r, C::image_generation, "flux")), std::vector<std::string>{"Flux"});
  // The request uses the id, but the error text shows the schema's name.
  auto lacks = models_for_capability(r, C::image_generation, "kokoro-6");
  EXPECT_EQ(lacks.error().text(), "inference failed: model Kokoro-82M-6bit does not support ImageGeneration");
  auto unknown = pick_model_for_capability(r, C::image_generation, "nope");
  EXPECT_EQ(unknown.error().text(), "model not found: nope");
  EXPECT_EQ(models_for_capability(r, C::video_generation, std::nullopt).error().text(),
            "inference failed: no models registered for capability VideoGeneration");

  EXPECT_EQ(mlx_repo_for(r, std::nullopt, C::text_to_speech), std::nullopt);
  EXPECT_EQ(mlx_repo_for(r, "nope", C::text_to_speech), std::nullopt);
  EXPECT_EQ(mlx_repo_for(r, "kokoro-6", C::text_to_speech), "repo/k6");
  // A longer text that merely begins like a registered name finds nothing.
  EXPECT_EQ(mlx_repo_for(r, "KOKORO-82M-6BIT-x", C::text_to_speech), std::nullopt);
  // The model is an `mlx` one but lacks the capability, so the request passes through instead of
  // the repository.
  EXPECT_EQ(mlx_repo_for(r, "kokoro-6", C::image_generation), "kokoro-6");
  // A source that is not `mlx` has no repository to give, so the request passes through here too.
  EXPECT_EQ(mlx_repo_for(r, "flux", C::image_generation), "flux");
}

TEST(CapabilitySelection, Orderings) {
  ModelRegistry r("/nonexistent");
  auto add = [&](ModelSchema s) { vek::testing::insert_as_is(r, std::move(s)); };
  // Available and with a latency of only 10, yet expected last, because being remote outweighs
  // both.
  add(schema("e", "ElevenLabs", remote_src(), {C::text_to_speech}, true, 10));
  add(schema("k6", "Kokoro-82M-6bit", mlx_src("r"), {C::text_to_speech}, true, 180, 348));
  // Slower and larger than the 6bit model but expected ahead of it, which shows that name rank is
  // compared before latency and size.
  add(schema("kb", "Kokoro-82M-bf16", mlx_src("r"), {C::text_to_speech}, true, 220, 512));
  // Unavailable and with the highest latency given, it still comes first: a pending `mlx` source
  // ranks 0, and so does its name.
  add(schema("q", "Qwen3-TTS-12Hz-1.7B-Base-5bit", mlx_src("r"), {C::text_to_speech}, false, 900));
  // The lowest latency of all does not help here, because an unavailable local model has readiness
  // 1.
  add(schema("o", "Other", ModelSource::Local{}, {C::text_to_speech}, false, 5));
  add(schema("slow", "Slow", mlx_src("r"), {C::text_to_speech}, true));
  // Local-type first; an unavailable `mlx` ranks as ready, an unavailable `local` after them;
  // then well-known names, then latency (missing last).
  EXPECT_EQ(names(*models_for_capability(r, C::text_to_speech, std::nullopt)),
            (std::vector<std::string>{"Qwen3-TTS-12Hz-1.7B-Base-5bit", "Kokoro-82M-bf16", "Kokoro-82M-6bit", "Slow",
                                      "Other", "ElevenLabs"}));

  ModelRegistry images("/nonexistent");
  auto img = [&](ModelSchema s) { vek::testing::insert_as_is(images, std::move(s)); };
  img(schema("big", "Big", mlx_src("r"), {C::image_generation}, true, std::nullopt, 9000));
  // Without a size it counts as 0, ahead of Small at 10 and Big at 9000.
  img(schema("unsized", "Unsized", mlx_src("r"), {C::image_generation}, true));
  img(schema("small", "Small", mlx_src("r"), {C::image_generation}, true, std::nullopt, 10));
  // This entry and the remote one below have size 1, so either would appear right after Unsized if
  // the availability or locality filter let it through.
  img(schema("notready", "NotReady", mlx_src("r"), {C::image_generation}, false, std::nullopt, 1));
  img(schema("far", "Far", remote_src(), {C::image_generation}, true, std::nullopt, 1));
  EXPECT_EQ(names(*pick_model_for_capability(images, C::image_generation, std::nullopt)),
            (std::vector<std::string>{"Unsized", "Small", "Big"}));
  // A model that is registered but not available gives the same error as an empty registry.
  ModelRegistry only_pending("/nonexistent");
  vek::testing::insert_as_is(only_pending, schema("p", "P", mlx_src("r"), {C::image_generation}, false));
  EXPECT_EQ(pick_model_for_capability(only_pending, C::image_generation, std::nullopt).error().text(),
            "inference failed: no models registered for capability ImageGeneration");
}

TEST(CapabilitySelection, SmallModelLadder) {
  vek::testing::TempDir dir;
  // The table is built before any download; later files are still noticed because each pick checks
  // the disk again.
  GgufModelTable table = gguf_model_table(dir.path());
  auto download = [&](const char* name) {
    fs::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / "model.gguf") << "x";
  };
  EXPECT_EQ(pick_fitting_local_model(2000, "Qwen3-0.6B", table), "Qwen3-0.6B");  // nothing fits
  download("Qwen3-4B");
  // Qwen3-4B is now on disk but needs more than 2000, so the request itself comes back; the next
  // line raises the budget and reaches it.
  EXPECT_EQ(pick_fitting_local_model(2000, "Qwen3-0.6B", table), "Qwen3-0.6B");
  EXPECT_EQ(pick_fitting_local_model(4000, "Qwen3-0.6B", table), "Qwen3-4B");
  download("Qwen3-1.7B");
  // The walk upward stops at the first rung that fits, index 1, before it gets to Qwen3-4B.
  EXPECT_EQ(pick_fitting_local_model(2000, "Qwen3-0.6B", table), "Qwen3-1.7B");
  EXPECT_EQ(pick_fitting_local_model(4000, "Qwen3-8B", table), "Qwen3-4B");  // upward finds nothing, then down
  // Both downloaded models fit within 4000, and the lower rung wins because the walk begins at
  // index 0.
  EXPECT_EQ(pick_fitting_local_model(4000, "unknown", table), "Qwen3-1.7B");  // starts at the bottom
  download("Qwen3-0.6B");
  EXPECT_EQ(pick_fitting_local_model(650, "Qwen3-0.6B", table), "Qwen3-0.6B");  // the need may equal the budget

  // Created after the direct picks, so the single expected record belongs to the routing call
  // below.
  log::CaptureSink sink;
  // With a budget of 0 nothing fits although three models are on disk, so the name returned is the
  // fallback.
  EXPECT_EQ(route_small_classify_model(HardwareProfile::from_memory(4096, 1), table), "Qwen3-0.6B");  // budget 0
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "routed small task (classify)");
  EXPECT_EQ(records[0].target, "vek_inference::router");
  EXPECT_EQ(records[0].fields.at(0).value, "Qwen3-0.6B");
}

}  // namespace
}  // namespace vek::inference
