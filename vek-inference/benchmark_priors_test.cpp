// Benchmark priors files: the records and cases they hold, where they are looked for, and which
// profiles they may replace.
#include "vek-inference/detail/benchmark_priors.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/fakes/provider_fake.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelProfile;

// Checks how benchmark results seed an OutcomeTracker: which files are searched, how their JSON
// becomes per-model priors, and when a prior may overwrite an existing profile. File-based tests
// write through this fixture, load the result and, where profiles matter, apply it to a tracker
// and read them back. VEK_BENCHMARK_PRIORS_PATH is process-wide state, so the fixture clears it on
// entry and exit, and a test sets it only once the fixture exists.
struct Folders {
  vek::testing::TempDir dir;
  fs::path models = dir.path() / ".vek" / "models";
  Folders() {
    fs::create_directories(models);
    unsetenv("VEK_BENCHMARK_PRIORS_PATH");
  }
  ~Folders() { unsetenv("VEK_BENCHMARK_PRIORS_PATH"); }
  fs::path write(const fs::path& folder, std::string_view text) {
    fs::path p = folder / "benchmark_priors.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. A second write to the same folder replaces the first.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

std::vector<std::string> messages(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) out.push_back(r.message);
  return out;
}

TEST(BenchmarkPriors, PathsInOrderEachOnce) {
  Folders f;
  EXPECT_EQ(benchmark_priors_paths(f.models),
            (std::vector{f.models / "benchmark_priors.json", f.models.parent_path() / "benchmark_priors.json"}));
  // Naming a path that is already in the list adds nothing: the count stays 2.
  setenv("VEK_BENCHMARK_PRIORS_PATH", (f.models / "benchmark_priors.json").c_str(), 1);
  EXPECT_EQ(benchmark_priors_paths(f.models).size(), 2u);
  setenv("VEK_BENCHMARK_PRIORS_PATH", "/elsewhere/p.json", 1);
  EXPECT_EQ(benchmark_priors_paths(f.models).back(), fs::path("/elsewhere/p.json"));
  // A relative folder with one component has an empty parent path, so the parent entry drops out
  // and the folder's own file and the variable's remain.
  EXPECT_EQ(benchmark_priors_paths("models"), (std::vector<fs::path>{"models/benchmark_priors.json", "/elsewhere/p.json"}));
}

TEST(BenchmarkPriors, RecordsAndCases) {
  Folders f;
  auto path = f.write(f.models, R"([
    {"model_id": "m1", "overall_score": 0.9},
    {"model_id": "hi", "overall_score": 1.4, "avg_latency_ms": 5},
    {"model_id": "lo", "overall_score": -0.2},
    {"model_id": "one", "overall_score": 1},
    {"model_id": "skip", "overall_score": "0.9"},
    {"overall_score": 0.5},
    7,
    {"model_id": "c", "overall_score": 0.5, "cases": [
      {"category": "coding", "score": 0.6}, {"category": "code", "score": 2.0, "latency_ms": 3},
      {"category": "analysis", "latency_ms": 0.5}, {"category": "reasoning", "latency_ms": 3.5},
      {"category": "Coding", "score": 0.1}, {"category": "math", "score": 0.1}, {"category": "basic", "score": "x"}]}
  ])");
  auto priors = load_benchmark_priors(path);
  ASSERT_TRUE(priors.has_value()) << priors.error();
  // Five of the eight elements survive. A quoted score, a missing model_id and a bare number drop
  // just their own element, not the file.
  EXPECT_EQ(priors->size(), 5u);
  EXPECT_EQ(priors->at("m1"), (BenchmarkPrior{0.9, {}, {}}));
  EXPECT_EQ(priors->at("one").overall_score, 1.0);
  const BenchmarkPrior& c = priors->at("c");
  // coding and code share one key: 0.6 and 2.0 capped to 1.0 average to 0.8. Coding with a
  // capital, math and the text score add nothing.
  EXPECT_EQ(c.task_priors, (std::map<std::string, double>{{"code", 0.8}}));
  // analysis and reasoning share a key too. 2.25 is the mean of 3.5 and 0.5 raised to 1; the plain
  // mean would be 2.0.
  EXPECT_EQ(c.latency_priors, (std::map<std::string, double>{{"code", 3.0}, {"reasoning", 2.25}}));

  OutcomeTracker t;
  apply_benchmark_priors(t, *priors);
  EXPECT_EQ(t.profile("hi")->ema_quality, 1.0);
  EXPECT_EQ(t.profile("lo")->ema_quality, 0.0);
  const ModelProfile& pc = *t.profile("c");
  EXPECT_EQ(pc.ema_quality, 0.5);
  EXPECT_EQ(pc.total_calls, 0u);
  ASSERT_EQ(pc.task_stats.size(), 1u);  // latency alone gives no entry
  EXPECT_EQ(pc.task_stats.at("code"), (records::TaskStats{0, 0, 0, 3.0, 0.8}));

  // A lone object counts as one record. An object without the record fields, a bare number and a
  // missing file give an empty map, while broken JSON or a folder gives an error.
  EXPECT_EQ(load_benchmark_priors(f.write(f.models, R"({"model_id":"solo","overall_score":0.7})"))->size(), 1u);
  EXPECT_TRUE(load_benchmark_priors(f.write(f.models, R"({"models":[]})"))->empty());
  EXPECT_TRUE(load_benchmark_priors(f.write(f.models, "3"))->empty());
  EXPECT_TRUE(load_benchmark_priors(f.models / "none.json")->empty());
  auto broken = load_benchmark_priors(f.write(f.models, "[{"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
  EXPECT_FALSE(load_benchmark_priors(f.models).has_value());  // a folder
}

TEST(BenchmarkPriors, OwnFilesAreReadBoundedWithoutBlocking) {
  // The priors and the outcome profiles are read as models.json is: a FIFO, a device or a file
  // larger than the system's own files are refused at once, never waited on or read whole.
  Folders f;
  const fs::path p = f.models / "benchmark_priors.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&] { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"too large", [&] { std::ofstream(p) << "[]"; fs::resize_file(p, kOwnFileLimit + 1); }, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's node: mkfifo and create_symlink fail on an existing name, and
    // writing through a leftover link would reach the device. Removing the link leaves its target
    // alone.
    fs::remove(p);
    c.make();
    auto priors = load_benchmark_priors(p);
    ASSERT_FALSE(priors.has_value());
    EXPECT_EQ(priors.error(), c.error);
    auto profiles = OutcomeTracker().load(p);
    ASSERT_FALSE(profiles.has_value());
    EXPECT_EQ(profiles.error().message, p.string() + ": " + c.error);
  }
}

// total_calls decides, not whether a profile exists. called has 3 calls and keeps 0.2; failed has
// 5 failures but 0 calls, so it is replaced and its fail_count returns to 0; new gets a fresh
// profile.
TEST(BenchmarkPriors, OnlyModelsWithoutCallsAreReplaced) {
  OutcomeTracker t;
  ModelProfile called = new_profile("called", 1);
  called.total_calls = 3;
  called.ema_quality = 0.2;
  ModelProfile failed = new_profile("failed", 1);
  failed.fail_count = 5;
  t.import_profiles({called, failed});
  apply_benchmark_priors(t, {{"called", {0.9, {}, {}}}, {"failed", {0.9, {}, {}}}, {"new", {0.6, {}, {}}}});
  EXPECT_EQ(*t.profile("called"), called);
  EXPECT_EQ(t.profile("failed")->fail_count, 0u);
  EXPECT_EQ(t.profile("failed")->ema_quality, 0.9);
  EXPECT_EQ(t.profile("new")->ema_quality, 0.6);
}

TEST(BenchmarkPriors, EngineLoadReadsEveryFileWithItsEvents) {
  Folders f;
  log::CaptureSink sink;
  OutcomeTracker t;
  // With no file present nothing is logged, so the message counts further down belong to the
  // second load alone.
  EXPECT_EQ(load_all_benchmark_priors(t, f.models), 0u);
  EXPECT_TRUE(sink.records().empty());

  f.write(f.models, R"([{"model_id":"m1","overall_score":0.9},{"model_id":"both","overall_score":0.1}])");
  f.write(f.models.parent_path(), R"({"model_id":"both","overall_score":0.4})");
  fs::path broken = f.dir.path() / "broken.json";
  std::ofstream(broken) << "{oops";
  setenv("VEK_BENCHMARK_PRIORS_PATH", broken.c_str(), 1);
  // Counts records applied, not distinct models: 2 from the models folder plus 1 from its parent,
  // with both counted twice. The broken third file adds nothing and does not stop the load.
  EXPECT_EQ(load_all_benchmark_priors(t, f.models), 3u);
  EXPECT_EQ(t.profile("both")->ema_quality, 0.4);  // the parent's file is read second
  std::vector<std::string> m = messages(sink);
  EXPECT_EQ(std::count(m.begin(), m.end(), "set benchmark quality prior"), 3);
  EXPECT_EQ(std::count(m.begin(), m.end(), "loaded benchmark quality priors"), 2);
  EXPECT_EQ(m.back(), "applied benchmark priors to cold-start routing");
  const auto records = sink.records();
  auto warn = std::find_if(records.begin(), records.end(), [](const log::Record& r) { return r.level == log::Level::warn; });
  ASSERT_NE(warn, records.end());
  EXPECT_EQ(warn->message, "failed to load benchmark priors");
  EXPECT_EQ(warn->fields.at(0).value, broken.string());
  EXPECT_EQ(records.back().fields.at(0).value, "3");
}

}  // namespace
}  // namespace vek::inference
