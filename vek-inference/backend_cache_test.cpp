// The backend cache's get-or-load, budget eviction and removal on a tiny Qwen3 checkpoint (sizes
// are the caller's numbers, so one folder serves as every model), the per-backend lock's
// poisoning, and the weight-size walk.
#include "vek-inference/detail/backend_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "vek-models/kokoro/kokoro.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;

// Checks the cache through its public calls, using sizes that are plain numbers and need not match
// the files on disk. The fixtures come from Python scripts under the source root, which is
// VEK_SOURCE_DIR or else two folders above this file. Suite setup builds one tiny checkpoint, and
// the cache tests load it under different keys, so equal pointers mean a cache hit and different
// ones a new load. The last two tests build their own temporary folders for speech synthesis and
// the size walk.
fs::path source_dir() {
  const char* s = std::getenv("VEK_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(__FILE__).parent_path().parent_path();
}

constexpr uint64_t GB = 1000ull * 1000 * 1000;

class BackendCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/backend-cache-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/tiny_qwen3.py").string() + "' '" +
                      (dir_ / "model").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A failed load is reported here and gives nullptr, so the calling test continues without
  // dereferencing an empty result.
  static SharedTextBackend get(TextBackendCache& c, const char* key, uint64_t size) {
    auto b = c.qwen3(key, size, dir_ / "model");
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return b ? *b : nullptr;
  }
  static std::deque<std::string> keys(std::initializer_list<const char*> k) { return {k.begin(), k.end()}; }

  static fs::path dir_;
};

fs::path BackendCacheTest::dir_;

TEST_F(BackendCacheTest, LeastRecentlyUsedGoFirstAndTheNewModelStays) {
  TextBackendCache c(10 * GB);
  auto a = get(c, "A", 4 * GB);
  get(c, "B", 4 * GB);
  // This hit also moves A behind B, which makes B the first to go when C arrives: 4 + 4 + 4 = 12
  // is over 10, and dropping B leaves 8.
  EXPECT_EQ(get(c, "A", 999), a);  // a hit: same backend, the size given first stays
  EXPECT_EQ(c.order(), keys({"B", "A"}));
  get(c, "C", 4 * GB);
  EXPECT_EQ(c.order(), keys({"A", "C"}));
  EXPECT_EQ(c.used_bytes(), 8 * GB);
  get(c, "D", 12 * GB);  // larger than the budget: cached alone
  // D brings the total to 20; evicting A and C leaves 12, still over the budget, but D is now at
  // the front and the loop stops there.
  EXPECT_EQ(c.order(), keys({"D"}));
  EXPECT_EQ(c.used_bytes(), 12 * GB);
  get(c, "E", 1);  // the next insertion evicts it first
  // E makes 13, so D is dropped and only 1 remains.
  EXPECT_EQ(c.order(), keys({"E"}));
}

TEST_F(BackendCacheTest, ABudgetOfZeroCachesNothing) {
  TextBackendCache c(0);
  // `first` is held until the comparison, so the second backend cannot reuse its address and look
  // equal by chance.
  auto first = get(c, "A", 1);
  EXPECT_NE(get(c, "A", 1), first);
  EXPECT_FALSE(c.contains("A"));
  EXPECT_EQ(c.used_bytes(), 0u);
}

TEST_F(BackendCacheTest, EvictionDropsOnlyTheCachesShare) {
  TextBackendCache c(10 * GB);
  auto a = get(c, "A", 3 * GB);
  c.evict("unknown");
  EXPECT_EQ(c.used_bytes(), 3 * GB);
  // A null pointer matches no cached backend, so it plays the part of a handle that is out of
  // date.
  c.evict_if_same("A", nullptr);  // a stale handle leaves a reload alone
  EXPECT_TRUE(c.contains("A"));
  c.evict("A");
  EXPECT_EQ(c.used_bytes(), 0u);
  EXPECT_TRUE(c.order().empty());
  // The evicted backend still serves its holder; the next request loads anew.
  EXPECT_GT(a->lock().value()->config.hidden_size, 0u);
  auto again = get(c, "A", 3 * GB);
  // `a` still owns the evicted backend, so a different pointer proves a real reload.
  EXPECT_NE(again, a);
  c.evict_if_same("A", again.get());
  EXPECT_FALSE(c.contains("A"));
}

TEST_F(BackendCacheTest, ALoadFailureCachesNothing) {
  TextBackendCache c(10 * GB);
  // The folder does not exist, so the loader fails before insert is reached, and neither the key
  // nor its size may be recorded.
  auto b = c.qwen3("X", 1, dir_ / "missing");
  ASSERT_FALSE(b);
  EXPECT_FALSE(c.contains("X"));
  EXPECT_EQ(c.used_bytes(), 0u);
}

TEST_F(BackendCacheTest, AFailureUnderTheLockPoisonsIt) {
  TextBackendCache c(10 * GB);
  auto a = get(c, "A", 1);
  { auto g = a->lock(); }  // a normal release
  EXPECT_FALSE(a->poisoned());
  try {
    // The guard is alive when the exception passes through the block, which is what marks the
    // backend as poisoned. The poison belongs to this backend's lock and not to the cache's own.
    auto g = a->lock();
    throw std::runtime_error("crash");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(a->poisoned());
  EXPECT_FALSE(a->lock().has_value());
}

TEST(SpeechBackend, SynthesisRunsUnderTheBackendsLock) {
  char tmpl[] = "/tmp/speech-cache-XXXXXX";
  fs::path d = mkdtemp(tmpl);
  std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/make_kokoro_fixture.py").string() + "' '" +
                    d.string() + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  SpeechBackendCache c(10 * GB);
  // Uses the real weight size here, so the walk and the cache are exercised together.
  auto b = c.kokoro("kokoro", safetensors_size_bytes(d / "small"), d / "small");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(c.contains("kokoro"));
  const std::string wav = (d / "out.wav").string();
  auto written = kokoro_synthesize_blocking(*b, "Hi there", "test", wav);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, wav);
  EXPECT_GT(fs::file_size(wav), 44u);
  // The folder "no" was never created, so writing the WAV fails. The expected text shows the
  // prefix added by kokoro_synthesize_blocking around the inner error.
  auto failed = kokoro_synthesize_blocking(*b, "Hi", "test", (d / "no" / "out.wav").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("inference failed: native TTS: inference failed: write WAV: "))
      << failed.error().text();
  try {
    auto g = (*b)->lock();
    throw std::runtime_error("crash");
  } catch (const std::runtime_error&) {
  }
  // Once poisoned, the backend refuses work before synthesis starts, even with arguments that
  // succeeded earlier.
  EXPECT_EQ(kokoro_synthesize_blocking(*b, "Hi", "test", wav).error().text(),
            "inference failed: kokoro backend mutex poisoned");
  fs::remove_all(d);
}

TEST(SafetensorsSize, CountsWeightFilesBelowTheFolderOnce) {
  char tmpl[] = "/tmp/st-size-XXXXXX";
  fs::path d = mkdtemp(tmpl);
  auto write = [](const fs::path& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  fs::create_directories(d / "sub");
  write(d / "a.safetensors", 10);
  write(d / "sub" / "b.safetensors", 5);
  // The upper-case extension is not counted, so these 7 bytes stay out of the total.
  write(d / "c.SAFETENSORS", 7);
  write(d / "config.json", 100);
  // Resolves to the top folder, whose device and inode were recorded at the start of the walk, so
  // it is not entered again.
  fs::create_directory_symlink("..", d / "sub" / "loop");          // a cycle of folders
  fs::create_symlink(d / "a.safetensors", d / "link.safetensors");  // a snapshot's link to its blob
  fs::create_symlink(d / "gone", d / "broken.safetensors");
  // 10 for a.safetensors, 5 for sub/b.safetensors and 10 for the link, which counts at its
  // target's size. The broken link adds nothing.
  EXPECT_EQ(safetensors_size_bytes(d), 25u);
  EXPECT_EQ(safetensors_size_bytes(d / "nothing"), 0u);
  fs::remove_all(d);
}

}  // namespace
}  // namespace vek::inference
