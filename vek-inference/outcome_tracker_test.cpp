// The outcome tracker's arithmetic and call bookkeeping, and the outcome profiles file: its
// strict reader, its exact layout and its one-step replacement.
#include "vek-inference/detail/outcome_tracker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "records/model_json.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "vek-base/file.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelProfile;
using records::TaskKind;
using records::TaskStats;

// Checks the tracker's counts, averages and quality factors, then the profiles file that stores
// them. The clock hands out whatever its now field holds, through a lambda that points back at the
// object, so a test can move time by hand and the clock must outlive the tracker using it. The
// file tests write good and broken texts and load them into new trackers, compare a saved file
// character by character, and let several threads save while the main thread reads.
struct FakeClock {
  uint64_t now = 1'700'000'000;
  OutcomeTracker::Clock fn() {
    return [this] { return now; };
  }
};

TEST(OutcomeTracker, IdsCountUpAndEveryEndedCallLeavesPending) {
  FakeClock clock;
  OutcomeTracker t(clock.fn());
  EXPECT_EQ(t.begin("m", TaskKind::generate, "r"), "t-1700000000-1");
  EXPECT_EQ(t.begin("m", TaskKind::generate, "r"), "t-1700000000-2");
  // Time jumps back, yet the counter goes on, so the third id is t-5-3 and still unique.
  clock.now = 5;
  std::string third = t.begin("m", TaskKind::code, "fallback");
  EXPECT_EQ(third, "t-5-3");
  ASSERT_EQ(t.pending().size(), 3u);
  EXPECT_EQ(t.pending().at(third).reason, "fallback");

  t.record_success("t-1700000000-1", 10, 0, 1);
  t.record_failure("t-1700000000-2", "boom");
  t.forget(third);
  EXPECT_TRUE(t.pending().empty());
  // An id already ended, or never given, changes nothing.
  const auto before = t.profiles();
  t.record_success("t-1700000000-1", 10, 0, 1);
  // The text would mark a rate limit if it were looked at, so this also shows that the unknown id
  // is turned away first.
  t.record_failure("t-9-9", "429");
  EXPECT_EQ(t.profiles(), before);
  EXPECT_TRUE(t.rate_limited().empty());
}

TEST(OutcomeTracker, SuccessesCountAndAverage) {
  FakeClock clock;
  OutcomeTracker t(clock.fn());
  t.record_success(t.begin("m", TaskKind::code, "r"), 120, 0, 40);
  // The pointer is read again after the second success, so the test relies on the profile staying
  // in place while it is updated.
  const ModelProfile* p = t.profile("m");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total_calls, 1u);
  EXPECT_EQ(p->success_count, 1u);
  EXPECT_EQ(p->fail_count, 0u);
  EXPECT_EQ(p->total_latency_ms, 120u);
  EXPECT_EQ(p->total_output_tokens, 40u);
  EXPECT_EQ(p->ema_quality, 0.5);
  // The values are calls, successes, failures, average latency and quality, in that order.
  EXPECT_EQ(p->task_stats.at("code"), (TaskStats{1, 1, 0, 120.0, 0.0}));
  clock.now += 7;
  t.record_success(t.begin("m", TaskKind::code, "r"), 180, 3, 2);
  // The mean of 120 and 180, reached as 120 + 60 / 2.
  EXPECT_EQ(p->task_stats.at("code").avg_latency_ms, 150.0);
  EXPECT_EQ(p->total_latency_ms, 300u);
  EXPECT_EQ(p->total_input_tokens, 3u);
  EXPECT_EQ(p->updated_at, clock.now);
}

TEST(OutcomeTracker, FailuresLowerQualityAndMarkRateLimits) {
  OutcomeTracker t;
  t.record_failure(t.begin("a", TaskKind::generate, "r"), "connection refused");
  const ModelProfile* a = t.profile("a");
  EXPECT_EQ(a->fail_count, 1u);
  // Only successes raise total_calls; a failure shows up in fail_count alone.
  EXPECT_EQ(a->total_calls, 0u);
  EXPECT_DOUBLE_EQ(a->ema_quality, 0.4);
  EXPECT_EQ(a->task_stats.at("generate"), (TaskStats{0, 0, 1, 0.0, 0.0}));
  t.record_failure(t.begin("a", TaskKind::generate, "r"), "timeout");
  // Failures compound: 0.5 * 0.8 = 0.4, then 0.4 * 0.8 = 0.32.
  EXPECT_DOUBLE_EQ(a->ema_quality, 0.32);

  struct Case {
    const char* text;
    bool rate_limited;
  } cases[] = {{"API returned 429 Too Many Requests: slow", true},
               {"status RESOURCE_EXHAUSTED", true},
               {"resource_exhausted", false},
               {"API returned 500", false}};
  // Each case needs its own tracker, because quality would compound from one failure to the next
  // and the rate-limit mark would stay set. From 0.5 a rate limit leaves 0.05 and any other
  // failure 0.4.
  for (const auto& c : cases) {
    OutcomeTracker fresh;
    fresh.record_failure(fresh.begin("m", TaskKind::generate, "r"), c.text);
    EXPECT_EQ(fresh.is_rate_limited("m"), c.rate_limited) << c.text;
    EXPECT_DOUBLE_EQ(fresh.profile("m")->ema_quality, c.rate_limited ? 0.05 : 0.4) << c.text;
  }
}

TEST(OutcomeTracker, ImportAndListing) {
  OutcomeTracker t;
  ModelProfile first = new_profile("m", 1);
  ModelProfile second = new_profile("m", 2);
  second.ema_quality = 0.5;
  second.total_output_tokens = 250;
  // Both entries share one id, so one profile remains, and it is the later one with updated_at 2.
  t.import_profiles({first, second});
  ASSERT_EQ(t.profiles().size(), 1u);
  EXPECT_EQ(t.profile("m")->updated_at, 2u);
  auto listed = list_profiles(t.profiles());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].quality_per_1k_tokens, 2.0);
  EXPECT_EQ(t.profile("m")->quality_per_1k_tokens, 0.0);  // only the copies carry it
  EXPECT_EQ(task_stats_for(*t.profile("m"), TaskKind::code), nullptr);
  ModelProfile tokens = new_profile("q", 1);
  tokens.total_input_tokens = 1500;
  tokens.total_output_tokens = 500;
  // Input and output tokens are added together: 0.5 * 1000 / 2000 = 0.25.
  EXPECT_EQ(list_profiles({{"q", tokens}})[0].quality_per_1k_tokens, 0.25);
}

// ---- the profiles file ----

struct ProfilesFile {
  // Must stay declared before path, whose initializer reads it.
  vek::testing::TempDir dir;
  // The models folder does not exist until write makes it, so a save without a write has to create
  // it.
  fs::path path = dir.path() / "models" / "outcome_profiles.json";
  void write(std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read() const { return *file::read_all(path); }
};

// The extra text lands just before the closing brace, so a test can add an unknown field, repeat
// one that is already there, or supply the optional total_input_tokens, which is left out here.
std::string profile_text(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"model_id":"{}","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,)"
                     R"("task_stats":{{}},"ema_quality":0.5,"updated_at":9{}}})",
                     id, extra);
}

TEST(OutcomeProfilesFile, LoadsWholeFilesOnly) {
  ProfilesFile f;
  OutcomeTracker t;
  EXPECT_EQ(*t.load(f.path), 0u);  // no file
  f.write(" \n[] \t");
  EXPECT_EQ(*t.load(f.path), 0u);
  // load returns the number of entries read, 2, while the shared id leaves one profile in the
  // tracker. The nested unknown field must be skipped without an error.
  f.write("[" + profile_text("a") + "," + profile_text("a", R"(,"ema_quality_note":[1,{"x":null}])") + "]");
  EXPECT_EQ(*t.load(f.path), 2u);
  EXPECT_EQ(t.profiles().size(), 1u);
  EXPECT_EQ(t.profile("a")->total_input_tokens, 0u);
  EXPECT_EQ(t.profile("a")->quality_per_1k_tokens, 0.0);

  // In order: a missing updated_at, a repeated field, then token counts that are a float,
  // negative, in exponent form or null. In the last one the unknown field is acceptable, so the
  // null quality is what fails.
  const std::string bad_profile[] = {
      R"({"model_id":"x","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,"task_stats":{},"ema_quality":0.5})",
      profile_text("x", R"(,"fail_count":2)"),
      profile_text("x", R"(,"total_input_tokens":3.0)"),
      profile_text("x", R"(,"total_input_tokens":-1)"),
      profile_text("x", R"(,"total_input_tokens":1e3)"),
      profile_text("x", R"(,"total_input_tokens":null)"),
      profile_text("x", R"(,"task_stats_x":1,"quality_per_1k_tokens":null)"),
  };
  for (const auto& bad : bad_profile) {
    // A bad profile after a good one: nothing at all is imported.
    f.write("[" + profile_text("good") + "," + bad + "]");
    OutcomeTracker fresh;
    EXPECT_FALSE(fresh.load(f.path).has_value()) << bad;
    EXPECT_TRUE(fresh.profiles().empty()) << bad;
  }
  // In order: an object where a list is due, text after the list, a list that is never closed,
  // nesting 200 deep, and a byte that is not valid UTF-8.
  const std::string bad_files[] = {profile_text("x"), "[" + profile_text("x") + "] x", "[" + profile_text("x"),
                                   std::string(200, '[') + std::string(200, ']'), "[\xff]"};
  for (const auto& bad : bad_files) {
    f.write(bad);
    OutcomeTracker fresh;
    EXPECT_FALSE(fresh.load(f.path).has_value()) << bad.substr(0, 40);
    EXPECT_TRUE(fresh.profiles().empty());
  }
  f.write("[" + profile_text("x") + "]");
  // The folder exists, so load gets past its check for a missing file, and the read has to fail
  // instead of returning 0.
  auto missing = OutcomeTracker().load(f.path.parent_path());  // a folder
  EXPECT_FALSE(missing.has_value());
  // Integers read as floats where floats are due.
  f.write("[" + profile_text("y").replace(profile_text("y").find("0.5"), 3, "1") + "]");
  OutcomeTracker ints;
  ASSERT_TRUE(ints.load(f.path).has_value());
  EXPECT_EQ(ints.profile("y")->ema_quality, 1.0);
}

TEST(OutcomeProfilesFile, PipesAreRefusedWithoutBlocking) {
  ProfilesFile f;
  fs::create_directories(f.path.parent_path());
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
  OutcomeTracker t;
  EXPECT_FALSE(t.load(f.path).has_value());
}

TEST(OutcomeProfilesFile, SavesTheExactLayoutAndReadsItBack) {
  ProfilesFile f;
  ASSERT_TRUE(save_profiles({}, f.path));  // creates the folder
  EXPECT_EQ(f.read(), "[]");

  ModelProfile p = new_profile("say \"hi\"\n", 1700000000);
  p.total_calls = 2;
  p.success_count = 2;
  p.total_latency_ms = 300;
  p.total_output_tokens = 250;
  p.task_stats["code"] = TaskStats{2, 2, 0, 150.0, 1e-7};
  p.quality_per_1k_tokens = 99;  // derived anew when written
  ASSERT_TRUE(save_profiles({{p.model_id, p}}, f.path));
  EXPECT_EQ(f.read(), R"([
  {
    "model_id": "say \"hi\"\n",
    "total_calls": 2,
    "success_count": 2,
    "fail_count": 0,
    "total_latency_ms": 300,
    "total_input_tokens": 0,
    "total_output_tokens": 250,
    "task_stats": {
      "code": {
        "calls": 2,
        "successes": 2,
        "failures": 0,
        "avg_latency_ms": 150.0,
        "ema_quality": 1e-7
      }
    },
    "ema_quality": 0.5,
    "quality_per_1k_tokens": 2.0,
    "updated_at": 1700000000
  }
])");
  OutcomeTracker back;
  EXPECT_EQ(*back.load(f.path), 1u);
  // The file carries the derived 0.5 * 1000 / 250 = 2.0 and not the 99 set above, so the expected
  // profile is adjusted before the comparison.
  p.quality_per_1k_tokens = 2.0;
  EXPECT_EQ(*back.profile(p.model_id), p);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  // A temporary file left behind by the atomic write would show up as a second entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(OutcomeProfilesFile, ConcurrentSavesNeverLeaveAMixedFile) {
  ProfilesFile f;
  ProfileMap small, large;
  // One profile against two hundred: the texts differ so much in length that a mix of them would
  // fail to parse or give another count.
  small.emplace("s", new_profile("s", 1));
  for (int i = 0; i < 200; ++i) {
    std::string id = fmt::format("model-{:03}", i);
    large.emplace(id, new_profile(id, 2));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // Odd writers save the small map and even ones the large, so the file keeps changing between
      // the two while it is read.
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(save_profiles(w % 2 ? small : large, f.path));
    });
  // Every read in between finds one whole file.
  for (int i = 0; i < 200; ++i) {
    auto text = file::read_all(f.path);
    // Until the first save lands there is no file, so a failed read is skipped and not counted as
    // an error.
    if (!text) continue;
    auto list = ModelProfile::deserialize_list(*text);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_TRUE(list->size() == 1 || list->size() == 200);
  }
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace vek::inference
