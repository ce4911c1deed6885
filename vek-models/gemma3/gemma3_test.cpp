// The Gemma 3 prompt encoder on the small snapshot written by tests/make_gemma3_fixture.py (the
// real tokenizer.json cut down to the tests' texts): the features against the numpy reference, the snapshot search under
// HOME, the load failures and the dumps.
#include "vek-models/gemma3/gemma3.hpp"
#include "vek-models/common/testing/reference.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;
using vek::inference::InferenceError;

namespace {

using vek::backend::testing::host;
using vek::backend::testing::expect_close;
using vek::backend::testing::read_floats;
using vek::backend::testing::run_fixture_script;

// Repeats the loader's constant, which is local to its source file; the two must stay equal or the
// search finds nothing.
constexpr std::string_view kSnapshots = ".cache/huggingface/hub/models--mlx-community--gemma-3-12b-it-4bit/snapshots";

// An unreadable file yields a marker text, so the comparison fails with a visible message.
std::string read_text(const fs::path& p) { return vek::file::read_all(p).value_or("<unreadable>"); }

// Sets a variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable if it was not set before. The name is kept
  // as a pointer and must outlive the object, as the literals used here do.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The fixture folder and the encoder are made once and shared by the tests of the suite. Tests add
// folders of their own beside the snapshot and must leave the snapshot itself unchanged.
class Gemma3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/gemma3-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(run_fixture_script("make_gemma3_fixture.py", {dir_.string()}));
    auto text = vek::file::read_all(dir_ / "reference.json");
    ASSERT_TRUE(text.has_value());
    ref_ = *vek::json::parse(*text);
    const vek::json::Value& c = *ref_.find("config");
    auto u = [&](std::string_view k) { return static_cast<uint64_t>(c.find(k)->as_i64()); };
    // The sizes come from the reference file, so the fixture script alone decides them. The flags
    // are rebuilt for the new layer count, as the loader demands one per layer; quantization,
    // epsilon and rotary settings keep their defaults.
    config_.layers = u("layers");
    config_.global_layers = gemma3_global_layer_flags(config_.layers);
    config_.hidden = u("hidden");
    config_.heads = u("heads");
    config_.kv_heads = u("kv_heads");
    config_.head_dim = u("head_dim");
    config_.intermediate = u("intermediate");
    config_.vocab = u("vocab");
    auto e = load_gemma3_encoder(dir_ / "snapshot", config_);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    encoder_ = new Gemma3Encoder(std::move(*e));
  }
  static void TearDownTestSuite() {
    // The pointer is still null when the setup stopped early, and deleting null does nothing.
    delete encoder_;
    // Setting VEK_KEEP_FIXTURE leaves the folder in place for inspection.
    if (!std::getenv("VEK_KEEP_FIXTURE")) fs::remove_all(dir_);
  }

  static const vek::json::Value& ref_case(std::string_view c) { return *ref_.find("cases")->find(c); }
  static uint32_t max_len(std::string_view c) { return static_cast<uint32_t>(ref_case(c).find("max_len")->as_i64()); }
  static std::vector<float> ref(std::string_view c, std::string_view name) {
    return read_floats(dir_ / fmt::format("ref_{}_{}.bin", c, name));
  }
  static std::string prompt() { return ref_.find("prompt")->as_string(); }
  // A home folder whose snapshot folder holds the given entries (links to fixture folders).
  static fs::path home_with(const std::string& name, const std::vector<std::pair<std::string, fs::path>>& entries) {
    // With no entries the snapshots folder exists but is empty, which is a different case from a
    // home without a cache.
    const fs::path home = dir_ / name;
    fs::create_directories(home / kSnapshots);
    for (const auto& [entry, target] : entries) fs::create_directory_symlink(target, home / kSnapshots / entry);
    return home;
  }
  // A snapshot folder of links to the fixture's files, without the named ones.
  static fs::path snapshot_without(const std::string& name, const std::vector<std::string>& left_out) {
    // The files are links, so writing through one would change the shared fixture. A test that
    // needs different content leaves the file out and creates its own.
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    for (const auto& f : fs::directory_iterator(dir_ / "snapshot")) {
      const std::string file = f.path().filename().string();
      if (std::find(left_out.begin(), left_out.end(), file) == left_out.end())
        fs::create_symlink(f.path(), d / file);
    }
    return d;
  }

  static inline fs::path dir_;
  static inline vek::json::Value ref_;
  static inline Gemma3Config config_;
  static inline Gemma3Encoder* encoder_ = nullptr;
};

// ---- encoding ----

TEST_F(Gemma3, FeaturesMatchTheReferenceWhenFilledAndWhenCut) {
  const size_t ids = ref_.find("ids")->as_array().size();
  // One slot for the embeddings and one per layer: 64 · 7 = 448 features for the six-layer
  // fixture.
  const uint64_t width = config_.hidden * (config_.layers + 1);
  for (std::string_view c : {"filled", "cut"}) {
    SCOPED_TRACE(c);
    auto r = gemma3_encode_prompt(*encoder_, prompt(), max_len(c));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The count is checked against the cutting rule and against the number the reference recorded.
    EXPECT_EQ(r->n, std::min<size_t>(ids, max_len(c)));
    EXPECT_EQ(r->n, static_cast<uint32_t>(ref_case(c).find("n")->as_i64()));
    EXPECT_EQ(r->features.dtype(), ar::Dtype::float32);
    EXPECT_EQ(r->features.shape(), (ar::Shape{1, max_len(c), static_cast<int64_t>(width)}));
    // float32 against float64 on the same stored weights: only rounding separates them (about
    // 1e-6 of the largest value).
    std::vector<float> got = host(r->features);
    expect_close(got, ref(c, "features"), 2e-5f, "features");
    // The filler rows are exactly zero, the first real row is not.
    const size_t filler = max_len(c) - r->n;
    // Exact equality holds because the stack starts as zeros and only real rows are written to it.
    // Rows vary slowest in the flat data, so the filler is its leading part.
    for (size_t i = 0; i < filler * width; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    EXPECT_NE(got[filler * width], 0.0f);
  }
}

TEST_F(Gemma3, ShortAndLongPromptsGiveTheSameFeaturesWhetherDumpsRunOrNot) {
  // The dump switches run every filler position too; the features must not change with them.
  const std::string long_prompt = prompt();  // outlives the loop's views
  // With max_len 24 and 16 rows as the minimum, a prompt of up to 16 ids is computed from row 8 on
  // and a longer one from its first real token. The two prompts are meant to cover both ways.
  for (std::string_view p : {std::string_view("a cat"), std::string_view(long_prompt)}) {
    SCOPED_TRACE(p);
    auto plain = gemma3_encode_prompt(*encoder_, p, 24);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    // Set only after the plain run, so that just the second run computes from row 0. The different
    // row counts may change the rounding, hence a tolerance and not equality.
    ScopedEnv s("VEK_DUMP_LTX_STAGE", (dir_ / "stages_equal").string());
    auto dumped = gemma3_encode_prompt(*encoder_, p, 24);
    ASSERT_TRUE(dumped.has_value()) << dumped.error().text();
    EXPECT_EQ(plain->n, dumped->n);
    expect_close(host(plain->features), host(dumped->features), 2e-5f, "features");
  }
}

TEST_F(Gemma3, GroupedHeadsEachMeetTheirKeyHead) {
  // Two heads of two rows each: 1 to 4 belong to head 0 and 5 to 8 to head 1. The expected order
  // is head 0 twice, then head 1 twice.
  ar::Array x = ar::Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 2, 2});
  EXPECT_EQ(host(gemma3_repeat_kv(x, 2)), (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}));
  EXPECT_EQ(gemma3_repeat_kv(x, 2).shape(), (ar::Shape{1, 4, 2, 2}));
  EXPECT_EQ(host(gemma3_repeat_kv(x, 1)), host(x));
}

TEST_F(Gemma3, EverySixthLayerRotatesAQuarterOfEachHeadWithTheLongBase) {
  std::vector<bool> flags = gemma3_global_layer_flags(48);
  for (size_t n = 0; n < flags.size(); ++n) EXPECT_EQ(flags[n], n % 6 == 5) << n;
  for (size_t n = 0; n < encoder_->layers.size(); ++n) {
    const Gemma3Layer& l = encoder_->layers[n];
    // Layer 5 is the only global one among the fixture's six, and a quarter of its 32 features per
    // head is 8.
    EXPECT_EQ(l.rope_dims, n == 5 ? 8 : 32) << n;
    EXPECT_EQ(l.rope_base, n == 5 ? 1000000.0f : 10000.0f) << n;
  }
  // Past the rotated quarter, a global layer leaves the features as they are.
  ar::Array x = ar::random::normal({1, 2, 3, 32}, ar::Dtype::float32, 0, 1, ar::random::key(3));
  ar::Array y = apply_gemma3_rope(encoder_->layers[5], x);
  EXPECT_EQ(host(ar::slice_axis(y, 3, 8, 32)), host(ar::slice_axis(x, 3, 8, 32)));
  // Starts at position 1 because position 0 is rotated by an angle of zero and stays equal.
  EXPECT_NE(host(ar::slice(y, {0, 0, 1, 0}, {1, 2, 3, 8})), host(ar::slice(x, {0, 0, 1, 0}, {1, 2, 3, 8})));
}

TEST_F(Gemma3, RefusalsOfTheEncoding) {
  // The text ends in a UTF-8 lead byte without its continuation byte, so the tokenizer has to
  // refuse it.
  auto bad = gemma3_encode_prompt(*encoder_, "caf\xC3", 8);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), InferenceError::Kind::tokenization);
  auto zero = gemma3_encode_prompt(*encoder_, prompt(), 0);
  ASSERT_FALSE(zero.has_value());
  // text() puts the kind of error in front of the message, which message() leaves out.
  EXPECT_EQ(zero.error().text(), "inference failed: max_len must be at least 1");
}

// ---- finding and loading ----

TEST_F(Gemma3, TheSnapshotIsFoundUnderHomeOnly) {
  // Three homes: one with a usable snapshot, one whose snapshots folder is empty, and one without
  // any cache folder.
  const fs::path found = home_with("home_found", {{"abc123", dir_ / "snapshot"}});
  const fs::path empty = home_with("home_empty", {});
  const fs::path bare = dir_ / "home_bare";
  fs::create_directories(bare);
  {
    ScopedEnv home("HOME", found.string());
    // The sink must exist before the search, since the folder is logged at the start of the load.
    // That record is how the test sees which entry was opened.
    vek::log::CaptureSink sink;
    auto e = find_gemma3_encoder(config_);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    ASSERT_TRUE(e->has_value());
    EXPECT_EQ((*e)->layers.size(), config_.layers);
    bool logged = false;
    for (const auto& rec : sink.records())
      if (rec.message == "loading Gemma 3 12B text encoder" && rec.target == "vek_inference::backend::mlx_gemma3")
        logged = rec.fields.at(0).value == (found / kSnapshots / "abc123").string();
    EXPECT_TRUE(logged);
  }
  // A cache under HF_HOME holding the model is not looked at.
  ScopedEnv hf("HF_HOME", (found / ".cache/huggingface").string());
  // Both homes must give a success without an encoder, even while HF_HOME points at a cache that
  // holds the model.
  for (const fs::path& h : {empty, bare}) {
    ScopedEnv home("HOME", h.string());
    auto e = find_gemma3_encoder(config_);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_FALSE(e->has_value()) << h;
  }
  // A failing load comes back as the error.
  const fs::path broken = home_with("home_broken", {{"x", snapshot_without("no_tokenizer", {"tokenizer.json"})}});
  ScopedEnv home("HOME", broken.string());
  auto e = find_gemma3_encoder(config_);
  // An entry that exists but cannot be loaded has to be an error and not the empty result of the
  // cases above.
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("load tokenizer: ")) << e.error().message();
}

TEST_F(Gemma3, LoadFailuresNameWhatIsMissing) {
  const fs::path no_second = snapshot_without("no_second", {"model-00002-of-00002.safetensors"});
  const fs::path garbled = snapshot_without("garbled", {"model-00002-of-00002.safetensors"});
  // The link was left out, so this creates a plain file in the new folder. The temporary stream
  // closes at the end of the statement, which puts the text on disk before the load.
  std::ofstream(garbled / "model-00002-of-00002.safetensors") << "not a safetensors file";
  struct Case {
    fs::path folder;
    // Only the beginning is compared, because the rest of some messages is the text of an
    // underlying parser or file error.
    std::string message_start;
  };
  const Case cases[] = {
      {no_second, "missing Gemma shard: " + (no_second / "model-00002-of-00002.safetensors").string()},
      {garbled, "load model-00002-of-00002.safetensors: "},
      {dir_ / "missing_weight", "missing language_model.model.layers.3.self_attn.k_norm.weight"},
      {snapshot_without("no_tokenizer_2", {"tokenizer.json"}), "load tokenizer: "},
  };
  for (const Case& c : cases) {
    auto e = load_gemma3_encoder(c.folder, config_);
    ASSERT_FALSE(e.has_value()) << c.folder;
    EXPECT_EQ(e.error().kind(), InferenceError::Kind::inference_failed);
    EXPECT_TRUE(e.error().message().starts_with(c.message_start)) << e.error().message();
  }
  Gemma3Config mismatched = config_;
  // One flag fewer than layers, which load_layer would otherwise read past the end of.
  mismatched.global_layers.pop_back();
  EXPECT_FALSE(load_gemma3_encoder(dir_ / "snapshot", mismatched).has_value());
  // Dimensions far beyond any model are refused before any shape is computed from them.
  Gemma3Config huge = config_;
  // Both counts are equal, so the divisibility rule alone would accept them and only the size
  // limit can refuse them.
  huge.heads = huge.kv_heads = uint64_t{1} << 62;
  auto e = load_gemma3_encoder(dir_ / "snapshot", huge);
  ASSERT_FALSE(e.has_value());
  // The sizes are tested in a fixed order with heads before kv_heads, so heads is the one named.
  // The numbers are 2^62 and the limit of 2^16.
  EXPECT_EQ(e.error().message(), "Gemma 3 configuration: heads 4611686018427387904 is larger than 65536");
}

// ---- dumps ----

TEST_F(Gemma3, DumpsWriteEveryHiddenStateAndTheStages) {
  const fs::path hidden = dir_ / "dumps" / "hidden", stages = dir_ / "dumps" / "stages";
  {
    ScopedEnv h("VEK_DUMP_GEMMA_HIDDEN", hidden.string());
    ScopedEnv s("VEK_DUMP_LTX_STAGE", stages.string());
    vek::log::CaptureSink sink;
    ASSERT_TRUE(gemma3_encode_prompt(*encoder_, prompt(), max_len("filled")).has_value());
    std::string tokens;
    for (const auto& rec : sink.records())
      if (rec.message == "Gemma parity dump: prompt tokens (first 10)") tokens = rec.fields.at(0).value;
    // Four filler ids stand before the first real one, which leaves 16 real tokens in the 20
    // positions. Logging the filled ids and not the tokenizer's output is what makes the filler
    // visible.
    EXPECT_TRUE(tokens.starts_with("[0, 0, 0, 0, 2, ")) << tokens;
  }
  // One dump for the embeddings, one per layer counted from 1, and one for the final norm, which
  // the stacked features do not contain.
  std::vector<std::string> names = {"hidden_000_embed"};
  for (uint64_t n = 1; n <= config_.layers; ++n) names.push_back(fmt::format("hidden_{:03}", n));
  names.push_back("hidden_final_norm");
  for (const auto& n : names) {
    EXPECT_EQ(read_text(hidden / (n + ".meta")), "[1, 20, 64]\n") << n;
    // 20 positions of 64 channels, four bytes for each float32.
    EXPECT_EQ(fs::file_size(hidden / (n + ".bin")), 20u * 64u * 4u) << n;
  }
  // The filler rows of the hidden states hold whatever fully masked attention gives; only the
  // real rows have a reference.
  auto real_rows = [&](std::vector<float> v) {
    // Drops filler · hidden values from the front, since the positions vary slower than the
    // channels.
    const size_t filler = max_len("filled") - static_cast<size_t>(ref_case("filled").find("n")->as_i64());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(filler * config_.hidden));
    return v;
  };
  expect_close(real_rows(read_floats(hidden / "hidden_final_norm.bin")), real_rows(ref("filled", "hidden_final_norm")),
               2e-5f, "final norm");
  // The output of the sixth and last layer is written twice, here and as the stage dump below, so
  // both are held against the same reference.
  expect_close(real_rows(read_floats(hidden / "hidden_006.bin")), real_rows(ref("filled", "hidden_final")), 2e-5f,
               "last layer");
  expect_close(real_rows(read_floats(stages / "gemma_hidden_final.bin")), real_rows(ref("filled", "hidden_final")),
               2e-5f, "stage");
  // The stacked features are 64 channels times seven states wide.
  EXPECT_EQ(read_text(stages / "gemma_stacked.meta"), "[1, 20, 448]\n");
  expect_close(read_floats(stages / "gemma_stacked.bin"), ref("filled", "features"), 2e-5f, "stacked");
  // Without the switches nothing more is written.
  fs::remove_all(dir_ / "dumps");
  // The scoped variables ended with the block above and the folder was just removed, so its return
  // would show a write made without the switches.
  ASSERT_TRUE(gemma3_encode_prompt(*encoder_, prompt(), max_len("cut")).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "dumps"));
}

}  // namespace
