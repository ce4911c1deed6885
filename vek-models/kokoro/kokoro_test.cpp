// Kokoro loading and synthesis on small checkpoints written by tests/make_kokoro_fixture.py,
// stage by stage against its numpy reference, and the WAV file it writes (checked with soxi).
#include "vek-models/kokoro/kokoro.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"
#include "vek-models/qwen3/qwen3.hpp"
#include "vek-models/common/testing/reference.hpp"
#include "vek-models/common/detail/wav_output.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::source_dir;
using vek::backend::testing::host;
using vek::backend::testing::expect_close;
using vek::backend::testing::run_fixture_script;
using vek::backend::testing::log_field;

// JSON numbers arrive as doubles and are narrowed to the float32 the pipeline computes in.
std::vector<float> floats(const vek::json::Value& v) {
  std::vector<float> out;
  for (const auto& x : v.as_array()) out.push_back(static_cast<float>(x.as_f64()));
  return out;
}

std::vector<int64_t> ints(const vek::json::Value& v) {
  std::vector<int64_t> out;
  for (const auto& x : v.as_array()) out.push_back(x.as_i64());
  return out;
}

std::string message(const InferenceError& e) { return e.message(); }

// Returns what a shell command prints, without trailing newlines and spaces so that it compares
// equal to a plain value. A command that cannot be started gives an empty string, and the exit
// status is not looked at.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The first record with exactly this message, or null. The pointer leads into the caller's vector,
// which must outlive it; the tests therefore store the records in a named variable first.
const vek::log::Record* find_record(const std::vector<vek::log::Record>& records, std::string_view msg) {
  for (const auto& r : records)
    if (r.message == msg) return &r;
  return nullptr;
}

// Holds one fixture folder, the parsed reference and two loaded models for the whole suite, so the
// script runs once. "small" has the optional parts and "plain" lacks them, which lets the tests
// reach both sides of each fallback. Tests that change weights work on their own copy of the map.
class Kokoro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kokoro-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(run_fixture_script("make_kokoro_fixture.py", {dir_.string()}));
    auto text = vek::file::read_all(dir_ / "reference.json");
    ASSERT_TRUE(text.has_value());
    ref_ = *vek::json::parse(*text);
    auto small = load_kokoro_model(dir_ / "small");
    ASSERT_TRUE(small.has_value()) << message(small.error());
    // Kept by pointer because the models exist just between set-up and tear-down.
    small_ = new KokoroBackend(std::move(*small));
    auto plain = load_kokoro_model(dir_ / "plain");
    ASSERT_TRUE(plain.has_value()) << message(plain.error());
    plain_ = new KokoroBackend(std::move(*plain));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the set-up stopped before
    // loading a model.
    delete small_;
    delete plain_;
    fs::remove_all(dir_);
  }

  // Both lookups are dereferenced unchecked, so the model and the key must be in reference.json.
  static const vek::json::Value& ref(std::string_view model, std::string_view key) {
    return *ref_.find(model)->find(key);
  }
  // A new map for each call, which the caller may edit without touching the loaded models. A
  // failed load is reported and gives an empty map.
  static WeightMap small_weights() {
    auto w = ar::load_safetensors_weights(dir_ / "small");
    EXPECT_TRUE(w.has_value());
    return w ? *w : WeightMap{};
  }

  static inline fs::path dir_;
  static inline vek::json::Value ref_;
  static inline KokoroBackend* small_ = nullptr;
  static inline KokoroBackend* plain_ = nullptr;
};

// ---- loading ----

TEST_F(Kokoro, LoadingFindsEveryPartFromTheTensorNames) {
  const KokoroBackend& b = *small_;
  // Stops the test on a wrong count, because the lines below index the layers.
  ASSERT_EQ(b.encoder.layers.size(), 2u);
  // 12 heads of 64 values span 768 channels, the Nh·Dh that kokoro_albert_layer joins its heads
  // back to.
  EXPECT_EQ(b.encoder.layers[1].num_heads, 12u);
  EXPECT_EQ(b.encoder.layers[1].head_dim, 64u);
  EXPECT_FLOAT_EQ(b.encoder.layers[0].attention_layer_norm.eps, 1e-12f);
  EXPECT_TRUE(b.encoder.mapping_in.bias.has_value());
  // The same model mixes a quantized projection with plain ALBERT layers, so the form is found for
  // each layer separately.
  EXPECT_TRUE(b.bert_encoder.quantized);
  EXPECT_EQ(b.bert_encoder.bits, 6);
  EXPECT_EQ(b.bert_encoder.group_size, 64);
  EXPECT_FALSE(b.encoder.layers[0].query.quantized);
  EXPECT_EQ(b.duration_predictor.conv_layers.size(), 2u);
  EXPECT_TRUE(b.duration_predictor.output.has_value());
  EXPECT_TRUE(b.style_encoder.proj.has_value());
  EXPECT_TRUE(b.text_to_mel.text_proj.has_value());
  EXPECT_TRUE(b.text_to_mel.style_proj.has_value());
  const IstftNetDecoder& d = b.decoder;
  ASSERT_EQ(d.ups.size(), 3u);
  // The strides multiply to 8 · 8 · 2 = 128 across the three upsample layers.
  EXPECT_EQ(d.ups[0].stride, 8);
  EXPECT_EQ(d.ups[1].stride, 8);
  EXPECT_EQ(d.ups[2].stride, 2);
  ASSERT_EQ(d.resblocks.size(), 3u);
  EXPECT_EQ(d.resblocks[0].size(), 3u);
  EXPECT_EQ(d.resblocks[1].size(), 2u);
  EXPECT_TRUE(d.resblocks[2].empty());  // resblock 9 belongs to no upsample layer
  EXPECT_EQ(d.resblocks[0][0].size(), 2u);
  EXPECT_EQ(d.resblocks[0][0][1].dilation, 3);
  EXPECT_FALSE(d.resblocks[0][0][1].bias.has_value());
  // These two set the waveform's length: n_fft + hop·F, here 16 + 4·F samples for F decoder
  // frames.
  EXPECT_EQ(d.n_fft, 16u);
  EXPECT_EQ(d.hop, 4u);
  EXPECT_EQ(b.model_dir, dir_ / "small");

  // Each absent part selects a fallback tested further down: no duration convolutions means 10
  // frames per token, and no style projection means a style is added just when its width fits.
  const KokoroBackend& p = *plain_;
  EXPECT_EQ(p.encoder.layers.size(), 1u);
  EXPECT_FALSE(p.encoder.mapping_in.bias.has_value());
  EXPECT_TRUE(p.duration_predictor.conv_layers.empty());
  EXPECT_FALSE(p.duration_predictor.output.has_value());
  EXPECT_FALSE(p.style_encoder.proj.has_value());
  EXPECT_FALSE(p.text_to_mel.text_proj.has_value());
  EXPECT_FALSE(p.text_to_mel.style_proj.has_value());
}

TEST_F(Kokoro, LoadingLogsItsStepsAndPrefersTheSingleWeightsFile) {
  vek::log::CaptureSink sink;
  auto single = load_kokoro_model(dir_ / "single");  // its model.safetensors holds no Kokoro tensor
  ASSERT_TRUE(single.has_value()) << message(single.error());
  auto records = sink.records();
  std::vector<std::string> messages;
  // Filtering by target keeps records of other modules out, so the list below can be compared as a
  // whole, order included.
  for (const auto& r : records) {
    if (r.target == "vek_inference::backend::mlx_kokoro") messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"loading Kokoro TTS model via MLX", "loading kokoro-v1_0.safetensors",
                                                 "Kokoro tensors loaded", "PLBert text encoder loaded",
                                                 "BERT → hidden projection loaded", "Duration predictor loaded",
                                                 "Style encoder loaded", "Text-to-mel synthesizer loaded",
                                                 "iSTFTNet decoder loaded", "Kokoro TTS model loaded successfully"}));
  const auto* first = find_record(records, "loading Kokoro TTS model via MLX");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(log_field(*first, "hidden"), "512");
  EXPECT_EQ(log_field(*first, "style_dim"), "128");
  EXPECT_EQ(log_field(*first, "n_token"), "178");
  // The count is that of "small", which shows that the tensors came from the Kokoro file and not
  // from model.safetensors.
  EXPECT_EQ(log_field(*find_record(records, "Kokoro tensors loaded"), "tensors"),
            std::to_string(ref("small", "tensors").as_u64()));

  // A second sink collects the records of the next load by themselves.
  vek::log::CaptureSink other;
  ASSERT_TRUE(load_kokoro_model(dir_ / "small").has_value());
  const auto index_records = other.records();
  // "small" is loaded through an index of weight files, the other way in besides the single file
  // above.
  EXPECT_NE(find_record(index_records, "loading safetensors via index"), nullptr);
}

// Removes or adds one tensor at a time and checks which name the loader complains about. The names
// matter to callers, as they are what an incomplete checkpoint is diagnosed by.
TEST_F(Kokoro, LoadingFailsWithTheTextOfTheFailingStep) {
  auto corrupt = load_kokoro_model(dir_ / "corrupt");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), InferenceError::Kind::inference_failed);
  // Just the prefix is fixed; the rest is the file reader's own text.
  EXPECT_TRUE(message(corrupt.error()).starts_with("load safetensors: ")) << message(corrupt.error());

  const std::string layer1 = "bert.encoder.albert_layer_groups.0.albert_layers.1";
  // An empty `want` means the load must succeed.
  struct Case {
    std::vector<std::string> erase;
    std::vector<std::string> add;  // copies of the word table under these names
    std::string want;
  };
  // Some parts report "missing tensor: " and others plain "missing ", and the cases pin down
  // which. A lone ".scales" makes the optional text projection count as present, so its weight is
  // then required. The index "+1" is read as 1, while "x" and a number too large for an index are
  // ignored.
  const std::vector<Case> cases = {
      {{"bert.embeddings.position_embeddings.weight"}, {}, "missing tensor: bert.embeddings.position_embeddings.weight"},
      {{"bert.encoder.embedding_hidden_mapping_in.weight"}, {},
       "missing tensor: bert.encoder.embedding_hidden_mapping_in.weight"},
      {{"bert.pooler.dense.weight"}, {}, "missing tensor: bert.pooler.dense.weight"},
      {{layer1 + ".attention.LayerNorm.weight"}, {}, "missing tensor: " + layer1 + ".attention.LayerNorm.weight"},
      {{layer1 + ".ffn_output.weight"}, {}, "missing " + layer1 + ".ffn_output.weight"},
      {{"bert_encoder.weight"}, {}, "missing bert_encoder.weight"},
      {{"duration_predictor.output.bias"}, {}, ""},  // optional
      {{"decoder.conv_pre.weight"}, {}, "missing tensor: decoder.conv_pre.weight"},
      {{"decoder.conv_post.weight"}, {}, "missing tensor: decoder.conv_post.weight"},
      {{"text_to_mel.text_proj.weight"}, {"text_to_mel.text_proj.scales"}, "missing text_to_mel.text_proj.weight"},
      // A gap in the group indices counts the missing group and fails on it.
      {{}, {"bert.encoder.albert_layer_groups.2.albert_layers.0.attention.query.weight"},
       "missing bert.encoder.albert_layer_groups.1.albert_layers.0.attention.query.weight"},
      {{}, {"bert.encoder.albert_layer_groups.+1.albert_layers.0.x"},
       "missing bert.encoder.albert_layer_groups.1.albert_layers.0.attention.query.weight"},
      {{}, {"bert.encoder.albert_layer_groups.0.albert_layers.3.ffn.weight"},
       "missing " + layer1.substr(0, layer1.size() - 1) + "2.attention.query.weight"},
      {{}, {"bert.encoder.albert_layer_groups.x.albert_layers.0.ffn.weight",
            "bert.encoder.albert_layer_groups.99999999999999999999.y"},
       ""},  // pieces that are no index are ignored
  };
  // Read from disk once; each case edits its own copy below, so no change leaks into the next
  // case.
  const WeightMap base = small_weights();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    WeightMap w = base;
    for (const auto& n : c.erase) w.erase(n);
    // The added tensors borrow the word table's array, because these cases are decided by names
    // and not by contents.
    for (const auto& n : c.add) w.insert_or_assign(n, w.at("bert.embeddings.word_embeddings.weight"));
    auto b = build_kokoro_backend(w, dir_);
    if (c.want.empty()) {
      // The message after << is evaluated when the expectation fails, so error() is not called on
      // a loaded backend.
      EXPECT_TRUE(b.has_value()) << message(b.error());
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(message(b.error()), c.want);
    }
  }

  // Without any ALBERT tensor there is one group of one layer, and its query is missing.
  WeightMap none = base;
  // Takes out the names that the group and layer counts are derived from, leaving the rest of the
  // checkpoint complete.
  std::erase_if(none, [](const auto& kv) { return kv.first.starts_with("bert.encoder.albert_layer_groups."); });
  auto b = build_kokoro_backend(none, dir_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(message(b.error()), "missing bert.encoder.albert_layer_groups.0.albert_layers.0.attention.query.weight");
}

TEST(KokoroDiscovery, DecoderAndDurationLayersUpToTheFirstGap) {
  // One small array serves as each weight, since the checks here concern names, counts, strides
  // and dilations and run no convolution.
  const Array t = ar::zeros({2, 3, 2});
  auto with = [&](std::vector<std::string> names) {
    // The first and last convolutions are required, so they are put in before the names under
    // test.
    WeightMap w{{"decoder.conv_pre.weight", t}, {"decoder.conv_post.weight", t}};
    for (auto& n : names) w.insert_or_assign(n, t);
    return w;
  };
  // A failed load is reported here and gives an empty decoder, which lets the calls below chain
  // straight into its members.
  auto decoder = [](const WeightMap& w) {
    auto d = load_istftnet_decoder(w);
    EXPECT_TRUE(d.has_value());
    return d ? *d : IstftNetDecoder{};
  };
  // Upsample weights 0 and 2 without 1 give one layer.
  EXPECT_EQ(decoder(with({"decoder.ups.0.weight", "decoder.ups.2.weight"})).ups.size(), 1u);
  // Five layers: the strides of the table, then 2.
  std::vector<std::string> five;
  // Indices 0 to 4 without a gap, two more than the three strides checked on the small model.
  for (int i = 0; i < 5; ++i) five.push_back(fmt::format("decoder.ups.{}.weight", i));
  std::vector<int32_t> strides;
  for (const auto& u : decoder(with(five)).ups) strides.push_back(u.stride);
  EXPECT_EQ(strides, (std::vector<int32_t>{8, 8, 2, 2, 2}));
  // Two layers use resblocks 0 to 2 and 3 to 5; 6 and beyond are ignored, and a group ends at
  // its first resblock without a first convolution.
  std::vector<std::string> names{"decoder.ups.0.weight", "decoder.ups.1.weight"};
  // Resblock 3 is left out on purpose, so the second group stops before it reaches 4 and 5. Seven
  // convolutions are given per resblock, one more than the loader takes.
  for (int r : {0, 1, 2, 4, 5, 6}) {
    for (int c = 0; c < 7; ++c) names.push_back(fmt::format("decoder.resblocks.{}.convs.{}.weight", r, c));
  }
  // One bias among the six convolutions of the first resblock shows that biases are looked up per
  // convolution.
  names.push_back("decoder.resblocks.0.convs.2.bias");
  const IstftNetDecoder d = decoder(with(names));
  // Two upsample layers make two groups, even though the second one turns out empty.
  ASSERT_EQ(d.resblocks.size(), 2u);
  EXPECT_EQ(d.resblocks[0].size(), 3u);
  EXPECT_TRUE(d.resblocks[1].empty());  // resblock 3 is absent
  ASSERT_EQ(d.resblocks[0][0].size(), 6u);  // convolution 6 is never read
  std::vector<int32_t> dilations;
  // The six convolutions form three pairs, with dilation 1 and then 3 in each.
  for (const auto& c : d.resblocks[0][0]) dilations.push_back(c.dilation);
  EXPECT_EQ(dilations, (std::vector<int32_t>{1, 3, 1, 3, 1, 3}));
  EXPECT_TRUE(d.resblocks[0][0][2].bias.has_value());
  EXPECT_FALSE(d.resblocks[0][0][1].bias.has_value());

}

TEST_F(Kokoro, DurationPredictorKeepsAtMostFiveConvolutions) {
  WeightMap w = small_weights();
  // Copied under new names, so the added layers have a shape that the loader already accepts.
  const Array conv = w.at("duration_predictor.conv_layers.0.weight");
  // The small model has layers 0 and 1. Adding 2 to 6 gives seven in a row, of which five are
  // kept.
  for (int i = 2; i < 7; ++i) w.insert_or_assign(fmt::format("duration_predictor.conv_layers.{}.weight", i), conv);
  auto b = build_kokoro_backend(w, dir_);
  ASSERT_TRUE(b.has_value()) << message(b.error());
  EXPECT_EQ(b->duration_predictor.conv_layers.size(), 5u);
}

TEST_F(Kokoro, DeviceComesFromTheExactValueCpu) {
  struct Case {
    const char* value;
    Device want;
  };
  // The upper-case spelling and an unset variable both choose the GPU, so the comparison respects
  // case. The unset case comes last and leaves the process on the GPU for later tests.
  for (const Case& c : {Case{"cpu", Device::cpu}, Case{"CPU", Device::gpu}, Case{nullptr, Device::gpu}}) {
    if (c.value) {
      // The final 1 makes setenv replace the value left by the previous case.
      setenv("VEK_MLX_DEVICE", c.value, 1);
    } else {
      unsetenv("VEK_MLX_DEVICE");
    }
    // The load is what reads the variable, so it has to run before the default device is checked.
    ASSERT_TRUE(load_kokoro_model(dir_ / "plain").has_value());
    EXPECT_EQ(default_device(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("VEK_MLX_DEVICE");
}

// ---- the front half ----

TEST(KokoroTokens, AsciiCharactersOnlyBetweenTheMarkers) {
  // An empty text still has the two markers, which is why later steps may subtract 2 from the id
  // count.
  EXPECT_EQ(kokoro_token_ids("", 178), (std::vector<int32_t>{1, 0}));
  // 'H' is 72 and 'i' is 105. Both are below 176, so each is just raised by 2.
  EXPECT_EQ(kokoro_token_ids("Hi", 178), (std::vector<int32_t>{1, 74, 107, 0}));
  EXPECT_EQ(kokoro_token_ids("\xC3\xA9", 178), (std::vector<int32_t>{1, 0}));  // é
  // The euro sign's three bytes are above 127 and drop out, leaving 'a' as 97 + 2 and '!' as 33 +
  // 2.
  EXPECT_EQ(kokoro_token_ids("a\xE2\x82\xAC!", 178), (std::vector<int32_t>{1, 99, 35, 0}));
  // A small vocabulary makes the modulus matter: 127 % 98 is 29, so the id is 31.
  EXPECT_EQ(kokoro_token_ids("\x7F", 100), (std::vector<int32_t>{1, 127 % 98 + 2, 0}));
}

// Runs the encoder on both models. They differ in the number of ALBERT layers and in the bias of
// mapping_in, so layer reuse and both forms of kokoro_linear are covered.
TEST_F(Kokoro, EncoderMatchesTheReference) {
  for (std::string model : {"small", "plain"}) {
    SCOPED_TRACE(model);
    const KokoroBackend& b = model == "small" ? *small_ : *plain_;
    const auto ids = kokoro_token_ids(ref(model, "text").as_string(), 178);
    std::vector<int64_t> want_ids = ints(ref(model, "ids"));
    // The ids are widened to the integer type of the JSON reference, so that the two vectors can
    // be compared directly.
    EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), want_ids);
    auto h = kokoro_encode(b, ids);
    ASSERT_TRUE(h.has_value()) << message(h.error());
    EXPECT_EQ(h->shape(), (ar::Shape{1, static_cast<int64_t>(ids.size()), 48}));
    expect_close(host(*h), floats(ref(model, "hidden")), 2e-4f, "hidden states");
  }
}

TEST_F(Kokoro, IdsBeyondThePositionTableAreRefused) {
  // 24 positions: 22 characters fit, 23 do not.
  EXPECT_TRUE(kokoro_encode(*small_, kokoro_token_ids(std::string(22, 'a'), 178)).has_value());
  // 23 characters and two markers make 25 ids, one more than the table has rows.
  auto h = kokoro_encode(*small_, kokoro_token_ids(std::string(23, 'a'), 178));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(message(h.error()), "text too long: 25 token ids, the position table holds 24");
  const fs::path out = dir_ / "too-long.wav";
  // The same refusal through the entry point: 600 characters and two markers are 602 ids.
  auto s = synthesize_kokoro(*small_, std::string(600, 'a'), std::nullopt, out.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(message(s.error()), "text too long: 602 token ids, the position table holds 24");
  // The encoder fails before the writing step is reached, so the output path must stay untouched.
  EXPECT_FALSE(fs::exists(out));
}

// Checks the stages from durations to aligned frames against the reference, first with the small
// model's predictor and then with the plain model's fixed count.
TEST_F(Kokoro, DurationsAndAlignmentMatchTheReference) {
  const auto ids = kokoro_token_ids(ref("small", "text").as_string(), 178);
  auto h = kokoro_encode(*small_, ids);
  ASSERT_TRUE(h.has_value());
  // No prosody style is passed, so the predictor's layers see the hidden states alone.
  auto d = kokoro_durations(small_->duration_predictor, *h);
  ASSERT_TRUE(d.has_value()) << message(d.error());
  std::vector<int64_t> got(d->begin(), d->end());
  EXPECT_EQ(got, ints(ref("small", "durations")));

  // The two markers are taken off the id count, as synthesize_kokoro does, so the pack row is the
  // one real synthesis would use.
  auto style = kokoro_voice_style(*small_, "test", ids.size() - 2);
  ASSERT_TRUE(style.has_value());
  auto a = kokoro_align(kokoro_text_to_mel(small_->text_to_mel, *h, style->decoder), *d);
  ASSERT_TRUE(a.has_value()) << message(a.error());
  const auto shape = ints(ref("small", "aligned_shape"));
  // The reference stores the shape without its batch axis, which is added here.
  EXPECT_EQ(a->shape(), (ar::Shape{1, shape[0], shape[1]}));
  expect_close(host(*a), floats(ref("small", "aligned")), 2e-4f, "aligned frames");

  // Without duration convolutions every token lasts 10 frames: "abc" has 5 ids, so 50 frames.
  auto hp = kokoro_encode(*plain_, kokoro_token_ids("abc", 178));
  ASSERT_TRUE(hp.has_value());
  auto dp = kokoro_durations(plain_->duration_predictor, *hp);
  ASSERT_TRUE(dp.has_value());
  EXPECT_EQ(*dp, std::vector<uint64_t>(5, 10));
  // 3 is the number of characters in "abc". Without a voice it has no effect, since the zero style
  // is the same for each length.
  auto zero = kokoro_voice_style(*plain_, std::nullopt, 3);
  ASSERT_TRUE(zero.has_value());
  auto ap = kokoro_align(kokoro_text_to_mel(plain_->text_to_mel, *hp, zero->decoder), *dp);
  ASSERT_TRUE(ap.has_value());
  // 5 tokens of 10 frames make T = 50. The width stays 48 because this model has no text
  // projection.
  EXPECT_EQ(ap->shape(), (ar::Shape{1, 50, 48}));
  expect_close(host(*ap), floats(ref("plain", "unvoiced_aligned")), 2e-4f, "unvoiced frames");
}

TEST(KokoroDurations, PredictedValuesBecomeFrameCounts) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // -0.4 rounds to 0 and is raised to 1, 2.5 rounds away from zero to 3, and 7.49 falls to 7.
  // Values too large for 64 bits, infinity included, stop at the largest count.
  const std::vector<std::pair<float, uint64_t>> cases = {
      {-0.4f, 1}, {0.6f, 1}, {2.5f, 3}, {-2.5f, 3}, {nan, 1}, {0.0f, 1}, {7.49f, 7},
      {1e30f, std::numeric_limits<uint64_t>::max()}, {-inf, std::numeric_limits<uint64_t>::max()}};
  for (auto [v, want] : cases) EXPECT_EQ(kokoro_duration_from_value(v), want) << v;
}

TEST_F(Kokoro, AlignmentWidensHalfPrecisionAndRefusesSumsThatOverflow) {
  // Two tokens of three features in half precision.
  const Array x = ar::ones({1, 2, 3}, ar::Dtype::bfloat16);
  auto a = kokoro_align(x, std::vector<uint64_t>{1, 2});
  ASSERT_TRUE(a.has_value()) << message(a.error());
  EXPECT_EQ(a->dtype(), ar::Dtype::float32);
  // Durations 1 and 2 make 3 frames of 3 features, so 9 values.
  EXPECT_EQ(host(*a), std::vector<float>(9, 1.0f));
  // The integers would convert to floats without loss, but kokoro_align goes by the type and
  // refuses them.
  auto ints = kokoro_align(ar::ones({1, 2, 3}, ar::Dtype::int32), std::vector<uint64_t>{1, 1});
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(message(ints.error()), "text-to-mel features are int32, not float32");
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  // Added in 64 bits, the two durations would wrap to 2^64 - 2. Comparing with the remaining room
  // refuses them instead, and no index list is built.
  auto b = kokoro_align(ar::ones({1, 2, 3}), std::vector<uint64_t>{big, big});
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(message(b.error()).starts_with("the predicted durations exceed ")) << message(b.error());
}

TEST_F(Kokoro, VoiceStylesComeFromTheModelFolderOnly) {
  // The length of 8 has no influence on the single-row packs used here, since the row index is
  // capped at the last row.
  auto style = [&](std::optional<std::string_view> v) { return kokoro_voice_style(*small_, v, 8); };
  auto none = style(std::nullopt);
  ASSERT_TRUE(none.has_value());
  // Both halves are checked, because decoder and predictor each receive their own array.
  for (const Array& half : {none->decoder, none->prosody}) {
    EXPECT_EQ(half.shape(), (ar::Shape{1, 128}));
    EXPECT_EQ(host(half), std::vector<float>(128, 0.0f));
  }
  // voices/test.npy wins over test.npy beside it; a single row of another width than two
  // halves is both.
  auto test = style("test");
  ASSERT_TRUE(test.has_value());
  // A tolerance of 0 asks for exact values: the style is read from the file and not computed.
  expect_close(host(test->decoder), floats(ref("small", "style")), 0, "voices/test.npy");
  EXPECT_EQ(host(test->prosody), host(test->decoder));
  auto missing = style("nobody");
  // An unknown but well-formed name is no error; it gives the zero style, as if no voice had been
  // asked for.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->decoder.shape(), (ar::Shape{1, 128}));
  // A file beside the voices folder is looked at after the folder; a raw pack (.bin) after
  // the NumPy file of the same place.
  const std::string two("\0\0\x80\x3f\0\0\0\x40", 8), one("\0\0\x40\x40", 4);  // 1, 2 and 3
  // "beside" exists in three places: as raw bytes in beside.npy and beside.bin next to the voices
  // folder, and as voices/beside.bin. The expected 3 shows that the folder wins even with a .bin
  // against a .npy outside it.
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "beside.npy", two));
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "beside.bin", one));
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "voices" / "test.bin", one));
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "voices" / "beside.bin", one));
  // With no other file of this name, the search reaches its last candidate.
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "raw.bin", two));
  for (auto [name, want] : std::vector<std::pair<std::string_view, std::vector<float>>>{
           {"beside", {3.0f}}, {"raw", {1.0f, 2.0f}}, {"test", floats(ref("small", "style"))}}) {
    auto got = style(name);
    ASSERT_TRUE(got.has_value()) << name;
    // The packs hold one or two floats, far from the 256 of two halves, so the whole row becomes
    // the decoder style.
    EXPECT_EQ(host(got->decoder), want) << name;
  }
  // Removed so that the voices folder again holds just test.npy under that name, as the other
  // tests of this suite expect.
  fs::remove(dir_ / "small" / "voices" / "test.bin");
  fs::remove(dir_ / "small" / "voices" / "beside.bin");

  // The first name would lead to an existing file if it were joined to the model folder, so the
  // error must come from the name itself and not from a failed search. The last one is built with
  // its length, because a plain literal would end at the NUL.
  for (std::string_view bad : std::vector<std::string_view>{"../small/voices/test", "..", "", "a/b", "/etc/passwd",
                                                            std::string_view("a\0b", 3)}) {
    auto s = style(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    // An invalid name is an error, unlike an unknown one, which falls back to the zero style.
    EXPECT_TRUE(message(s.error()).starts_with("invalid voice name: ")) << message(s.error());
  }
  // A voice file that exists but cannot be read.
  fs::create_directories(dir_ / "small" / "voices" / "folder.npy");
  // The directory counts as an existing candidate, so the search stops at it. Reading it then
  // fails, and the failure is reported instead of giving the zero style.
  auto unreadable = style("folder");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(message(unreadable.error()).starts_with("read voice: ")) << message(unreadable.error());
  // The system's own reason must survive inside the message.
  EXPECT_NE(message(unreadable.error()).find("Is a directory"), std::string::npos);
}

// A NumPy file whose header length field says `header_len`, followed by `header` bytes of
// header text and the data.
std::string npy(uint8_t version, uint32_t header_len, std::string_view data, size_t header = SIZE_MAX) {
  std::string b = "\x93NUMPY";
  b.push_back(static_cast<char>(version));
  b.push_back('\0');
  // Version 1 stores the length in two bytes and later versions in four, lowest byte first. A
  // length of 200 in version 1 is written as C8 00.
  for (int i = 0; i < (version == 1 ? 2 : 4); ++i) b.push_back(static_cast<char>((header_len >> (8 * i)) & 0xFF));
  // The header text is spaces, so a file of complete length still fails later, for want of a
  // dictionary.
  b += std::string(header == SIZE_MAX ? header_len : header, ' ');
  b += data;
  return b;
}

// A NumPy file of the given version with `dict` as its header text.
std::string npy_with(uint8_t version, std::string_view dict, std::string_view data) {
  // The length field is set to the dictionary's size while no filler is written, so the text
  // appended below is exactly the header.
  std::string b = npy(version, static_cast<uint32_t>(dict.size()), "", 0);
  return b + std::string(dict) + std::string(data);
}

// Copies the floats in the machine's own byte order, which equals "<f4" on a little-endian host.
std::string f32_bytes(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(KokoroVoiceFile, NumPyHeadersAndRawFloats) {
  const std::string two = f32_bytes({1.0f, 2.0f});
  const std::string six = f32_bytes({1, 2, 3, 4, 5, 6});
  // Doubled braces are fmt's way to write a literal one. The trailing comma and newline follow the
  // form NumPy itself writes.
  const auto dict = [](std::string_view shape, std::string_view descr = "<f4", std::string_view order = "False") {
    return fmt::format("{{'descr': '{}', 'fortran_order': {}, 'shape': {}, }}\n", descr, order, shape);
  };
  struct Case {
    std::string bytes;
    ar::Shape shape;  // empty: the zero style of 128 values
    std::vector<float> want;
  };
  // Shape (3,1,2) keeps its last axis as the width and multiplies the others into 3 rows. Column
  // order is accepted for (6, 1), since one long axis reads the same either way. Raw data of 512
  // floats fills two rows of 256, whereas 128 floats do not fill one and become a single row.
  // Three bytes that start like the NumPy magic are raw data too short for one float.
  const std::vector<Case> cases = {
      {npy_with(1, dict("(2,)"), two), {1, 2}, {1, 2}},
      {npy_with(2, dict("(1, 2)"), two), {1, 2}, {1, 2}},
      {npy_with(3, "{\"shape\":(3,1,2),\"fortran_order\":False,\"descr\":\"<f4\"}", six), {3, 2}, {1, 2, 3, 4, 5, 6}},
      {npy_with(1, dict("(6, 1)", "<f4", "True"), six), {6, 1}, {1, 2, 3, 4, 5, 6}},  // one long axis
      {npy_with(1, dict("()"), f32_bytes({7})), {1, 1}, {7}},
      {npy_with(1, dict("(0, 256)"), ""), {}, {}},
      // Raw: whole rows of two 128-wide halves, else one row; a trailing part of a float is dropped.
      {f32_bytes(std::vector<float>(512, 0.5f)), {2, 256}, std::vector<float>(512, 0.5f)},
      {f32_bytes(std::vector<float>(128, 0.5f)), {1, 128}, std::vector<float>(128, 0.5f)},
      {std::string("\0\0\x80\x3f\x01\x02", 6), {1, 1}, {1.0f}},
      {two, {1, 2}, {1.0f, 2.0f}},
      {std::string("\x93N\x01", 3), {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    // Prints the binary input in escaped form, so that a failure shows which case it was.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto s = parse_voice_file(c.bytes, 128);
    ASSERT_TRUE(s.has_value()) << message(s.error());
    // An empty shape marks input without values, for which the reader gives one row of zeros.
    if (c.shape.empty()) {
      EXPECT_EQ(s->shape(), (ar::Shape{1, 128}));
      EXPECT_EQ(host(*s), std::vector<float>(128, 0.0f));
    } else {
      EXPECT_EQ(s->shape(), c.shape);
      EXPECT_EQ(host(*s), c.want);
    }
  }
  // What the reader cannot take is refused, never misread.
  std::string many_ones;
  // 65 axes of length 1 still describe a single value, so the refusal must come from the number of
  // dimensions and not from the size.
  for (int i = 0; i < 65; ++i) many_ones += "1,";
  // 4611686018427387904 is 2^62, so the product of two such axes does not fit 64 bits.
  // 99999999999999999999 does not fit by itself. Two bytes beyond the declared shape are refused
  // here, although raw data drops a partial float, because a header states the exact size.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {npy(1, 200, two, 10), "read voice: the NumPy header ends at byte "},
      {npy(2, 0xFFFFFFFF, two, 0), "read voice: the NumPy header ends at byte "},
      {std::string("\x93NUMPY\x02\0\x10\0\0", 11), "read voice: the NumPy header ends at byte "},
      {npy(1, 6, two), "read voice: invalid NumPy header: it is not a dictionary"},
      {npy_with(1, dict("(2,)", "<f2"), two), "read voice: the values are \"<f2\", not little-endian float32"},
      {npy_with(1, dict("(2,)", "O"), two), "read voice: the values are \"O\", not little-endian float32"},
      {npy_with(1, dict("(1,)", "<f8"), two), "read voice: the values are \"<f8\""},
      {npy_with(1, dict("(4611686018427387904, 4611686018427387904)"), two),
       "read voice: the NumPy shape (4611686018427387904, 4611686018427387904) holds more values than a file can"},
      {npy_with(1, dict("(99999999999999999999,)"), two), "read voice: invalid NumPy header: a dimension is too large"},
      {npy_with(1, dict("(3,)"), two), "read voice: the NumPy shape (3) needs 12 bytes of values, the file holds 8"},
      {npy_with(1, dict("(2,)"), two + "\x01\x02"), "read voice: the NumPy shape (2) needs 8 bytes of values"},
      {npy_with(1, dict("(2, 3)", "<f4", "True"), six), "read voice: the NumPy array of shape (2, 3) is stored in column-major"},
      {npy_with(1, "{'descr': '<f4', 'shape': (2,)}", two), "read voice: invalid NumPy header: descr, fortran_order or shape"},
      {npy_with(1, "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (2,)}", two),
       "read voice: invalid NumPy header: unexpected key \"descr\""},
      {npy_with(1, dict("(2,) x"), two), "read voice: invalid NumPy header: entries are not separated"},
      {npy_with(1, dict("(2,)") + "}", two), "read voice: invalid NumPy header: text follows the dictionary"},
      {npy_with(1, dict("(" + many_ones + ")"), two), "read voice: invalid NumPy header: shape has too many dimensions"},
  };
  for (const auto& [bytes, prefix] : refused) {
    auto s = parse_voice_file(bytes, 128);
    ASSERT_FALSE(s.has_value()) << prefix;
    // Prefixes are compared, because several messages go on with byte positions or further
    // details.
    EXPECT_TRUE(message(s.error()).starts_with(prefix)) << message(s.error());
  }
}

TEST(KokoroVoiceFile, PackRowFollowsTheTextLength) {
  std::vector<float> values(3 * 256);
  // Each value is its own index, so a wrong row or half shows in the numbers: row 1 starts at 256
  // and its second half at 384.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const Array pack = Array::from_vector(values, {3, 256});
  // `n` values of pack row `r`, beginning at column `from`.
  const auto row = [&](size_t r, size_t from, size_t n) {
    return std::vector<float>(values.begin() + static_cast<int64_t>(r * 256 + from),
                              values.begin() + static_cast<int64_t>(r * 256 + from + n));
  };
  // Row i for i contributing ids, the last row past the end; the first half steers the
  // decoder, the second the prosody.
  for (auto [phonemes, want] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {SIZE_MAX, 2}}) {
    // Three rows make 2 the last index. Lengths 3 and SIZE_MAX are both capped there, so a huge
    // count does not run past the pack.
    const KokoroStyle s = kokoro_pack_style(pack, phonemes, 128);
    EXPECT_EQ(host(s.decoder), row(want, 0, 128)) << phonemes;
    EXPECT_EQ(host(s.prosody), row(want, 128, 128)) << phonemes;
  }
  // A single row of one half's width is both halves.
  const Array single = Array::from_vector(row(1, 0, 128), {1, 128});
  // min(40, 0) selects row 0, the only one. At 128 wide it is not two halves of 128, so it is used
  // whole for both.
  const KokoroStyle s = kokoro_pack_style(single, 40, 128);
  EXPECT_EQ(host(s.decoder), row(1, 0, 128));
  EXPECT_EQ(host(s.prosody), row(1, 0, 128));
}

// The samples of a WAV file the synthesiser wrote.
std::vector<int16_t> wav_samples(const fs::path& path) {
  auto bytes = vek::file::read_all(path);
  // An EXPECT is used because an ASSERT cannot leave a function that returns a value. The early
  // return below then keeps the subtraction of 44 from wrapping.
  EXPECT_TRUE(bytes.has_value() && bytes->size() >= 44);
  if (!bytes || bytes->size() < 44) return {};
  // 44 bytes of header come first, then two bytes per sample.
  std::vector<int16_t> out((bytes->size() - 44) / 2);
  // Copied as bytes, since the samples inside the string need not be aligned for 16-bit access.
  std::memcpy(out.data(), bytes->data() + 44, 2 * out.size());
  return out;
}

// Follows one voice through the separate stages and then through the entry point, so a swap of the
// two halves would show in the durations as well as in the frames.
TEST_F(Kokoro, AVoicePackSteersTheDecoderAndTheDurationsByItsHalves) {
  auto voiced = load_kokoro_model(dir_ / "voiced");
  ASSERT_TRUE(voiced.has_value()) << message(voiced.error());
  // The texts have 8 and 7 contributing characters, so the pack is asked for a different row each
  // time.
  for (const std::string text : {"Hi there", "Hey you"}) {
    SCOPED_TRACE(text);
    // The reference for this model is keyed by the text itself.
    const auto& want = *ref_.find("voiced")->find(text);
    const auto ids = kokoro_token_ids(text, 178);
    auto h = kokoro_encode(*voiced, ids);
    ASSERT_TRUE(h.has_value());
    expect_close(host(*h), floats(*want.find("hidden")), 2e-4f, "hidden");
    auto style = kokoro_voice_style(*voiced, "pack", ids.size() - 2);
    ASSERT_TRUE(style.has_value()) << message(style.error());
    // The prosody half goes to the predictor and the decoder half to the text-to-mel stage below,
    // the same split that synthesize_kokoro makes.
    auto d = kokoro_durations(voiced->duration_predictor, *h, style->prosody);
    ASSERT_TRUE(d.has_value()) << message(d.error());
    EXPECT_EQ(std::vector<int64_t>(d->begin(), d->end()), ints(*want.find("durations")));
    // Without a voice the prosody half is zeros, and the durations are others.
    auto unvoiced = kokoro_voice_style(*voiced, std::nullopt, ids.size() - 2);
    ASSERT_TRUE(unvoiced.has_value());
    auto du = kokoro_durations(voiced->duration_predictor, *h, unvoiced->prosody);
    ASSERT_TRUE(du.has_value()) << message(du.error());
    EXPECT_EQ(std::vector<int64_t>(du->begin(), du->end()), ints(*want.find("unvoiced_durations")));
    // Proves that the prosody style reaches the predictor: the hidden states are the same in both
    // calls.
    EXPECT_NE(*du, *d);
    auto a = kokoro_align(kokoro_text_to_mel(voiced->text_to_mel, *h, style->decoder), *d);
    ASSERT_TRUE(a.has_value()) << message(a.error());
    expect_close(host(*a), floats(*want.find("aligned")), 2e-4f, "aligned frames");

    const fs::path out = dir_ / "voiced.wav";
    ASSERT_TRUE(synthesize_kokoro(*voiced, text, "pack", out.string()).has_value());
    const std::vector<int16_t> got = wav_samples(out);
    const auto pcm = ints(*want.find("pcm16"));
    ASSERT_EQ(got.size(), pcm.size());
    // Two steps of a 16-bit sample are allowed for, because small float differences can move a
    // value across the truncation.
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_LE(std::abs(got[i] - pcm[i]), 2) << i;
  }
}

// kokoro-js's voice packs: raw little-endian float32, one 256-wide style per text length.
TEST_F(Kokoro, RealVoicePacksSpeakByTheirRowForTheTextLength) {
  const fs::path voices = source_dir() / "node_modules" / "kokoro-js" / "voices";
  const fs::path heart = voices / "af_heart.bin", bella = voices / "af_bella.bin";
  // The packs come from an npm package, so a machine without it skips this test instead of failing
  // it.
  if (!fs::exists(heart) || !fs::exists(bella)) {
    GTEST_SKIP() << "the npm package kokoro-js is not installed (scripts/setup installs it)";
  }
  auto voiced = load_kokoro_model(dir_ / "voiced");
  ASSERT_TRUE(voiced.has_value()) << message(voiced.error());
  // One pack under its own name in the voices folder, the other under a NumPy name beside it.
  fs::copy_file(heart, dir_ / "voiced" / "voices" / "af_heart.bin", fs::copy_options::overwrite_existing);
  // The file keeps its raw content under a .npy name. Loading it shows that the reader goes by the
  // bytes and not by the ending.
  fs::copy_file(bella, dir_ / "voiced" / "af_bella.npy", fs::copy_options::overwrite_existing);

  auto bytes = vek::file::read_all(heart);
  ASSERT_TRUE(bytes.has_value());
  // 510 rows of 256 floats at 4 bytes each, 522240 bytes in all. The row arithmetic below depends
  // on it.
  ASSERT_EQ(bytes->size(), size_t{510} * 256 * 4);
  // Reads half a row straight from the file's bytes, independently of the code under test. Row 8
  // from column 128 starts at byte (8 · 256 + 128) · 4 = 8704.
  const auto pack_row = [&](size_t row, size_t from) {
    std::vector<float> v(128);
    std::memcpy(v.data(), bytes->data() + (row * 256 + from) * 4, 128 * 4);
    return v;
  };
  // 600 lies past the end, so the last row, 509, is expected.
  for (auto [phonemes, row] : std::vector<std::pair<size_t, size_t>>{{8, 8}, {2, 2}, {600, 509}}) {
    auto s = kokoro_voice_style(*voiced, "af_heart", phonemes);
    ASSERT_TRUE(s.has_value()) << message(s.error());
    EXPECT_EQ(host(s->decoder), pack_row(row, 0)) << phonemes;
    EXPECT_EQ(host(s->prosody), pack_row(row, 128)) << phonemes;
  }

  // The two voices steer the decoder's input apart (their durations may round alike).
  const auto ids = kokoro_token_ids("Hi there", 178);
  auto h = kokoro_encode(*voiced, ids);
  ASSERT_TRUE(h.has_value());
  std::vector<std::vector<float>> features;
  for (std::string_view voice : {"af_heart", "af_bella"}) {
    auto s = kokoro_voice_style(*voiced, voice, ids.size() - 2);
    ASSERT_TRUE(s.has_value()) << message(s.error());
    // Checked just for success, because two voices can round to the same frame counts.
    ASSERT_TRUE(kokoro_durations(voiced->duration_predictor, *h, s->prosody).has_value());
    features.push_back(host(kokoro_text_to_mel(voiced->text_to_mel, *h, s->decoder)));
  }
  // With the same hidden states, a difference here can come from the decoder halves alone.
  EXPECT_NE(features[0], features[1]);

  // Each call overwrites the same file and returns the samples read back from it, so the results
  // can be compared after the file has changed.
  const auto speak = [&](std::string_view text, std::optional<std::string_view> voice) {
    const fs::path out = dir_ / "real-voice.wav";
    auto r = synthesize_kokoro(*voiced, text, voice, out.string());
    EXPECT_TRUE(r.has_value()) << message(r.error());
    return wav_samples(out);
  };
  const auto heart_long = speak("Hi there", "af_heart");
  EXPECT_NE(heart_long, speak("Hi there", "af_bella"));
  EXPECT_NE(heart_long, speak("Hi there", std::nullopt));
  // Within one voice each length speaks with its own row, the unvoiced speech with neither.
  const auto heart_short = speak("Hi", "af_heart");
  EXPECT_NE(heart_short, heart_long);
  EXPECT_NE(heart_short, speak("Hi", std::nullopt));
  EXPECT_NE(heart_short, speak("Hi", "af_bella"));
}

// A checkpoint stored in bfloat16 computes in bfloat16; the host reads its intermediates
// widened, and it speaks as the float32 checkpoint of the same values within what bfloat16
// rounding over the encoder's twelve passes and the decoder gives.
TEST_F(Kokoro, Bfloat16CheckpointSpeaksAsItsFloat32Twin) {
  auto half = load_kokoro_model(dir_ / "bf16");
  ASSERT_TRUE(half.has_value()) << message(half.error());
  auto full = load_kokoro_model(dir_ / "bf16_f32");
  ASSERT_TRUE(full.has_value()) << message(full.error());
  // Makes sure that loading did not widen the weights, in which case the comparison below would
  // prove nothing.
  EXPECT_EQ(half->encoder.word_embeddings.dtype(), ar::Dtype::bfloat16);
  const std::string text = ref("small", "text").as_string();
  std::vector<std::vector<int16_t>> samples;
  // Pointers let the loop use both models without copying them.
  for (const KokoroBackend* b : {&*half, &*full}) {
    const fs::path out = dir_ / "twin.wav";
    auto r = synthesize_kokoro(*b, text, "test", out.string());
    ASSERT_TRUE(r.has_value()) << message(r.error());
    samples.push_back(wav_samples(out));
  }
  // Equal lengths mean that both models predicted the same total of frames; the comparison by
  // index below needs this.
  ASSERT_EQ(samples[0].size(), samples[1].size());
  ASSERT_FALSE(samples[0].empty());
  double worst = 0, energy = 0, error = 0;
  for (size_t i = 0; i < samples[0].size(); ++i) {
    const double d = samples[0][i] - samples[1][i];
    worst = std::max(worst, std::abs(d));
    // The differences are summed as squares in double, together with the energy of the float32
    // speech as the yardstick.
    error += d * d;
    energy += static_cast<double>(samples[1][i]) * samples[1][i];
  }
  // Root of error over energy: the difference may reach 5% of the signal's own level. The worst
  // single sample is just shown in the message.
  EXPECT_LE(std::sqrt(error / energy), 0.05) << "worst sample difference " << worst;
}

TEST_F(Kokoro, StyleIsAddedWhenItIsAsWideAsTheHiddenStates) {
  auto h = kokoro_encode(*plain_, kokoro_token_ids("abc", 178));
  ASSERT_TRUE(h.has_value());
  auto wide = kokoro_voice_style(*plain_, "wide", 3);
  ASSERT_TRUE(wide.has_value());
  // The pack is 48 wide, equal to the hidden states, and this model has no style projection. That
  // is the case in which kokoro_text_to_mel adds the style directly.
  ASSERT_EQ(wide->decoder.shape(), (ar::Shape{1, 48}));
  // Fixed durations of 10 for the 5 ids, equal to what this model's predictor would give.
  auto a = kokoro_align(kokoro_text_to_mel(plain_->text_to_mel, *h, wide->decoder), std::vector<uint64_t>(5, 10));
  ASSERT_TRUE(a.has_value());
  expect_close(host(*a), floats(ref("plain", "aligned")), 2e-4f, "voiced frames");
}

// ---- the back half ----

TEST_F(Kokoro, DecoderAndSpectralHeadMatchTheReference) {
  const auto shape = ints(ref("small", "aligned_shape"));
  // Starts from the reference frames and not from computed ones, so errors of the front half
  // cannot hide or add to those of the decoder.
  const Array aligned = Array::from_vector(floats(ref("small", "aligned")), {1, shape[0], shape[1]});
  const Array decoded = kokoro_decode(small_->decoder, aligned);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const auto dshape = ints(ref("small", "decoded_shape"));
  EXPECT_EQ(decoded.shape(), (ar::Shape{1, dshape[0], dshape[1]}));
  expect_close(host(decoded), floats(ref("small", "decoded")), 2e-4f, "decoder output");

  // The spectral head and the samples, from the reference decoder output.
  const Array ref_decoded = Array::from_vector(floats(ref("small", "decoded")), {1, dshape[0], dshape[1]});
  auto wave = kokoro_waveform(small_->decoder, ref_decoded);
  ASSERT_TRUE(wave.has_value()) << message(wave.error());
  // n_fft + hop·F with the small model's 16 and 4.
  ASSERT_EQ(wave->size(), static_cast<size_t>(16 + 4 * dshape[0]));
  expect_close(*wave, floats(ref("small", "waveform")), 1e-4f, "waveform");
  const auto pcm = kokoro_pcm16(*wave);
  const auto want = ints(ref("small", "pcm16"));
  ASSERT_EQ(pcm.size(), want.size());
  int64_t worst = 0;
  for (size_t i = 0; i < pcm.size(); ++i) worst = std::max<int64_t>(worst, std::abs(pcm[i] - want[i]));
  // Allows two steps of a 16-bit sample, since truncation can turn a tiny float difference into a
  // whole step.
  EXPECT_LE(worst, 2);

  // A one-channel output is the waveform itself.
  const auto pshape = ints(ref("plain", "decoded_shape"));
  const Array plain = Array::from_vector(floats(ref("plain", "decoded")), {1, pshape[0], pshape[1]});
  auto first = kokoro_waveform(plain_->decoder, plain);
  ASSERT_TRUE(first.has_value());
  // Nothing is computed on this path, so the values must be exact.
  expect_close(*first, floats(ref("plain", "waveform")), 0, "first channel");
}

TEST(KokoroSpectralHead, ChannelCountDecidesTheTransform) {
  // A default decoder transforms 16 points with a hop of 4. Log-magnitudes and phases for 16 / 2 +
  // 1 = 9 bins need 18 channels, so 17 is the widest output still read as a plain waveform.
  IstftNetDecoder d;
  // A fixed key gives the same values on each run.
  const Array x17 = ar::random::normal({1, 6, 17}, ar::Dtype::float32, 0, 1, ar::random::key(1));
  auto w17 = kokoro_waveform(d, x17);
  ASSERT_TRUE(w17.has_value());
  EXPECT_EQ(*w17, host(ar::slice_axis(x17, 2, 0, 1)));

  const int64_t frames = 7;
  const Array x18 = ar::random::normal({1, frames, 18}, ar::Dtype::float32, 0, 0.5f, ar::random::key(2));
  auto w18 = kokoro_waveform(d, x18);
  ASSERT_TRUE(w18.has_value());
  // 16 + 4 · 7 = 44 samples.
  ASSERT_EQ(w18->size(), static_cast<size_t>(16 + 4 * frames));
  EXPECT_EQ((*w18)[0], 0.0f);  // w[0] = 0
  // The last of the 7 frames starts at sample 24 and ends at 39, so no frame reaches samples 40 to
  // 43 and they stay zero.
  for (size_t i = w18->size() - 4; i < w18->size(); ++i) EXPECT_EQ((*w18)[i], 0.0f) << i;
  EXPECT_NE((*w18)[1], 0.0f);

  // Half-precision outputs are read widened; integers are refused.
  const Array half = ar::astype(x17, ar::Dtype::bfloat16);
  auto widened = kokoro_waveform(d, half);
  ASSERT_TRUE(widened.has_value()) << message(widened.error());
  // Compared with the rounded half-precision values, not with x17, because the cast has already
  // lost digits.
  EXPECT_EQ(*widened, host(ar::astype(ar::slice_axis(half, 2, 0, 1), ar::Dtype::float32)));
  auto bad = kokoro_waveform(d, ar::astype(x17, ar::Dtype::int32));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "decoder samples are int32, not float32");
}

TEST(KokoroSamples, PeakNormalisedClampedAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is below 1e-8, so no gain is applied; scaling would have turned this faint noise into
  // full-level sound.
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{1e-9f, -1e-9f}), (std::vector<int16_t>{0, 0}));  // silent: unscaled
  // The peak of 2 gives a gain of 0.475. 2 · 0.475 · 32767 is 31128.65 and is cut to 31128, and
  // 1.0 becomes 15564. NaN neither disturbs the peak nor survives: it becomes 0.
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{2.0f, -2.0f, 1.0f, nan}),
            (std::vector<int16_t>{31128, -31128, 15564, 0}));
  // The gain is 0.95, so the second value becomes 0.5 and then 16383.5. The expected 16383 shows
  // truncation, where rounding could give 16384.
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{1.0f, 0.5f / 0.95f})[1], 16383);
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{3e-9f, -7e-9f}), (std::vector<int16_t>{0, 0}));
}

TEST(KokoroWav, HeaderFieldsAndSize) {
  // Ten samples, with both ends of the 16-bit range among them.
  const std::vector<int16_t> ten{0, 1, -1, 32767, -32768, 5, 6, 7, 8, 9};
  const std::string b = wav::pcm16_bytes(ten, 24000);
  // 44 bytes of header and 10 samples of 2 bytes.
  ASSERT_EQ(b.size(), 64u);
  // Builds the number from single bytes, lowest first, so the check does not depend on the host's
  // byte order.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return v;
  };
  // Reads four bytes and keeps two, so `at` must leave four bytes before the end.
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(u32(at) & 0xFFFF); };
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size counts what follows its own field: 64 - 8 = 56.
  EXPECT_EQ(u32(4), 56u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 24000u);
  // Bytes per second: 24000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  // The data size is 10 · 2 bytes, without the header.
  EXPECT_EQ(u32(40), 20u);
  // Sample 3 lies at 44 + 2 · 3 = 50, and the lowest value follows it as 0x8000 in two's
  // complement.
  EXPECT_EQ(u16(50), 32767u);
  EXPECT_EQ(u16(52), 0x8000u);
}

TEST_F(Kokoro, SynthesisWritesTheReferenceSpeechAsWav) {
  vek::log::CaptureSink sink;
  const fs::path out = dir_ / "speech.wav";
  ASSERT_TRUE(vek::file::write_all(out, std::string(100000, 'x')));  // truncated, not appended to
  const std::string text = ref("small", "text").as_string();
  auto r = synthesize_kokoro(*small_, text, "test", out.string());
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_EQ(*r, out.string());

  const auto want = ints(ref("small", "pcm16"));
  auto bytes = vek::file::read_all(out);
  ASSERT_TRUE(bytes.has_value());
  // The exact size also shows that nothing of the longer old file is left.
  ASSERT_EQ(bytes->size(), 44 + 2 * want.size());
  // The file is rebuilt from its own samples and must match byte for byte. This checks the header
  // and layout exactly, while the samples themselves are compared with a tolerance below.
  EXPECT_EQ(*bytes, wav::pcm16_bytes(
                        [&] {
                          std::vector<int16_t> got(want.size());
                          std::memcpy(got.data(), bytes->data() + 44, 2 * got.size());
                          return got;
                        }(),
                        24000));
  int64_t worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    int16_t s;
    std::memcpy(&s, bytes->data() + 44 + 2 * i, 2);
    worst = std::max<int64_t>(worst, std::abs(s - want[i]));
  }
  EXPECT_LE(worst, 2) << "samples differ from the reference";

  auto records = sink.records();
  const auto* start = find_record(records, "synthesizing speech with Kokoro");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(log_field(*start, "text_len"), std::to_string(text.size()));
  EXPECT_EQ(log_field(*start, "voice"), "test");
  EXPECT_EQ(log_field(*start, "output"), out.string());
  const auto* durations = find_record(records, "duration prediction complete");
  ASSERT_NE(durations, nullptr);
  // The logged count includes the two markers, so 10 stands for 8 contributing characters.
  EXPECT_EQ(log_field(*durations, "phones"), "10");
  int64_t total = 0;
  for (int64_t d : ints(ref("small", "durations"))) total += d;
  // The log holds the frame total as text, so the reference durations are summed and formatted the
  // same way.
  EXPECT_EQ(log_field(*durations, "total_frames"), std::to_string(total));
  const auto* written = find_record(records, "WAV file written");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(log_field(*written, "path"), out.string());
  EXPECT_EQ(log_field(*written, "samples"), std::to_string(want.size()));
  // Computed in float32 and formatted with fmt as in the code under test, because a double would
  // print other digits.
  EXPECT_EQ(log_field(*written, "duration_secs"),
            fmt::format("{}", static_cast<float>(want.size()) / 24000.0f));

  // The shell finds out whether the tool exists; without it the rest is skipped, after the checks
  // above have run.
  if (std::system("command -v soxi >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soxi (Debian package sox) is not installed; the header was checked above";
  }
  // Quoted for the shell that popen starts.
  const std::string q = "'" + out.string() + "'";
  EXPECT_EQ(run("soxi -r " + q), "24000");
  EXPECT_EQ(run("soxi -c " + q), "1");
  EXPECT_EQ(run("soxi -b " + q), "16");
  EXPECT_EQ(run("soxi -e " + q), "Signed Integer PCM");
  // soxi counts the samples from the file on its own, which confirms the data size in the header.
  EXPECT_EQ(run("soxi -s " + q), std::to_string(want.size()));
}

TEST_F(Kokoro, WritingIntoAMissingFolderFails) {
  const fs::path out = dir_ / "no-such-folder" / "speech.wav";
  vek::log::CaptureSink sink;
  // The whole synthesis runs before the write fails, so a bad folder is noticed at the last step.
  auto r = synthesize_kokoro(*plain_, "a", std::nullopt, out.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), InferenceError::Kind::inference_failed);
  EXPECT_TRUE(message(r.error()).starts_with("write WAV: ")) << message(r.error());
  // The writer must not create the missing folder.
  EXPECT_FALSE(fs::exists(out.parent_path()));
  const auto records = sink.records();
  const auto* start = find_record(records, "synthesizing speech with Kokoro");
  ASSERT_NE(start, nullptr);
  // With no voice given, the log says "default".
  EXPECT_EQ(log_field(*start, "voice"), "default");
}

}  // namespace
