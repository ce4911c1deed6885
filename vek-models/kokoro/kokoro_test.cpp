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
#include "vek-models/common/reference_test.hpp"
#include "vek-models/common/wav_output.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::source_dir;
using vek::backend::testing::host;
using vek::backend::testing::expect_close;
using vek::backend::testing::run_fixture_script;
using vek::backend::testing::log_field;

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

const vek::log::Record* find_record(const std::vector<vek::log::Record>& records, std::string_view msg) {
  for (const auto& r : records)
    if (r.message == msg) return &r;
  return nullptr;
}

class Kokoro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kokoro-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(run_fixture_script("make_kokoro_fixture.py", {dir_.string()}));
    auto text = vek::file::read_all(dir_ / "reference.json");
    ASSERT_TRUE(text.has_value());
    ref_ = *vek::json::parse(*text);
    auto small = load_kokoro_model(dir_ / "small");
    ASSERT_TRUE(small.has_value()) << message(small.error());
    small_ = new KokoroBackend(std::move(*small));
    auto plain = load_kokoro_model(dir_ / "plain");
    ASSERT_TRUE(plain.has_value()) << message(plain.error());
    plain_ = new KokoroBackend(std::move(*plain));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete plain_;
    fs::remove_all(dir_);
  }

  static const vek::json::Value& ref(std::string_view model, std::string_view key) {
    return *ref_.find(model)->find(key);
  }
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
  ASSERT_EQ(b.encoder.layers.size(), 2u);
  EXPECT_EQ(b.encoder.layers[1].num_heads, 12u);
  EXPECT_EQ(b.encoder.layers[1].head_dim, 64u);
  EXPECT_FLOAT_EQ(b.encoder.layers[0].attention_layer_norm.eps, 1e-12f);
  EXPECT_TRUE(b.encoder.mapping_in.bias.has_value());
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
  EXPECT_EQ(d.n_fft, 16u);
  EXPECT_EQ(d.hop, 4u);
  EXPECT_EQ(b.model_dir, dir_ / "small");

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
  EXPECT_EQ(log_field(*find_record(records, "Kokoro tensors loaded"), "tensors"),
            std::to_string(ref("small", "tensors").as_u64()));

  vek::log::CaptureSink other;
  ASSERT_TRUE(load_kokoro_model(dir_ / "small").has_value());
  const auto index_records = other.records();
  EXPECT_NE(find_record(index_records, "loading safetensors via index"), nullptr);
}

TEST_F(Kokoro, LoadingFailsWithTheTextOfTheFailingStep) {
  auto corrupt = load_kokoro_model(dir_ / "corrupt");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), InferenceError::Kind::inference_failed);
  EXPECT_TRUE(message(corrupt.error()).starts_with("load safetensors: ")) << message(corrupt.error());

  const std::string layer1 = "bert.encoder.albert_layer_groups.0.albert_layers.1";
  struct Case {
    std::vector<std::string> erase;
    std::vector<std::string> add;  // copies of the word table under these names
    std::string want;
  };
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
  const WeightMap base = small_weights();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    WeightMap w = base;
    for (const auto& n : c.erase) w.erase(n);
    for (const auto& n : c.add) w.insert_or_assign(n, w.at("bert.embeddings.word_embeddings.weight"));
    auto b = build_kokoro_backend(w, dir_);
    if (c.want.empty()) {
      EXPECT_TRUE(b.has_value()) << message(b.error());
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(message(b.error()), c.want);
    }
  }

  // Without any ALBERT tensor there is one group of one layer, and its query is missing.
  WeightMap none = base;
  std::erase_if(none, [](const auto& kv) { return kv.first.starts_with("bert.encoder.albert_layer_groups."); });
  auto b = build_kokoro_backend(none, dir_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(message(b.error()), "missing bert.encoder.albert_layer_groups.0.albert_layers.0.attention.query.weight");
}

TEST(KokoroDiscovery, DecoderAndDurationLayersUpToTheFirstGap) {
  const Array t = ar::zeros({2, 3, 2});
  auto with = [&](std::vector<std::string> names) {
    WeightMap w{{"decoder.conv_pre.weight", t}, {"decoder.conv_post.weight", t}};
    for (auto& n : names) w.insert_or_assign(n, t);
    return w;
  };
  auto decoder = [](const WeightMap& w) {
    auto d = load_istftnet_decoder(w);
    EXPECT_TRUE(d.has_value());
    return d ? *d : IstftNetDecoder{};
  };
  // Upsample weights 0 and 2 without 1 give one layer.
  EXPECT_EQ(decoder(with({"decoder.ups.0.weight", "decoder.ups.2.weight"})).ups.size(), 1u);
  // Five layers: the strides of the table, then 2.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(fmt::format("decoder.ups.{}.weight", i));
  std::vector<int32_t> strides;
  for (const auto& u : decoder(with(five)).ups) strides.push_back(u.stride);
  EXPECT_EQ(strides, (std::vector<int32_t>{8, 8, 2, 2, 2}));
  // Two layers use resblocks 0 to 2 and 3 to 5; 6 and beyond are ignored, and a group ends at
  // its first resblock without a first convolution.
  std::vector<std::string> names{"decoder.ups.0.weight", "decoder.ups.1.weight"};
  for (int r : {0, 1, 2, 4, 5, 6}) {
    for (int c = 0; c < 7; ++c) names.push_back(fmt::format("decoder.resblocks.{}.convs.{}.weight", r, c));
  }
  names.push_back("decoder.resblocks.0.convs.2.bias");
  const IstftNetDecoder d = decoder(with(names));
  ASSERT_EQ(d.resblocks.size(), 2u);
  EXPECT_EQ(d.resblocks[0].size(), 3u);
  EXPECT_TRUE(d.resblocks[1].empty());  // resblock 3 is absent
  ASSERT_EQ(d.resblocks[0][0].size(), 6u);  // convolution 6 is never read
  std::vector<int32_t> dilations;
  for (const auto& c : d.resblocks[0][0]) dilations.push_back(c.dilation);
  EXPECT_EQ(dilations, (std::vector<int32_t>{1, 3, 1, 3, 1, 3}));
  EXPECT_TRUE(d.resblocks[0][0][2].bias.has_value());
  EXPECT_FALSE(d.resblocks[0][0][1].bias.has_value());

}

TEST_F(Kokoro, DurationPredictorKeepsAtMostFiveConvolutions) {
  WeightMap w = small_weights();
  const Array conv = w.at("duration_predictor.conv_layers.0.weight");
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
  for (const Case& c : {Case{"cpu", Device::cpu}, Case{"CPU", Device::gpu}, Case{nullptr, Device::gpu}}) {
    if (c.value) {
      setenv("VEK_MLX_DEVICE", c.value, 1);
    } else {
      unsetenv("VEK_MLX_DEVICE");
    }
    ASSERT_TRUE(load_kokoro_model(dir_ / "plain").has_value());
    EXPECT_EQ(default_device(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("VEK_MLX_DEVICE");
}

// ---- the front half ----

TEST(KokoroTokens, AsciiCharactersOnlyBetweenTheMarkers) {
  EXPECT_EQ(kokoro_token_ids("", 178), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(kokoro_token_ids("Hi", 178), (std::vector<int32_t>{1, 74, 107, 0}));
  EXPECT_EQ(kokoro_token_ids("\xC3\xA9", 178), (std::vector<int32_t>{1, 0}));  // é
  EXPECT_EQ(kokoro_token_ids("a\xE2\x82\xAC!", 178), (std::vector<int32_t>{1, 99, 35, 0}));
  EXPECT_EQ(kokoro_token_ids("\x7F", 100), (std::vector<int32_t>{1, 127 % 98 + 2, 0}));
}

TEST_F(Kokoro, EncoderMatchesTheReference) {
  for (std::string model : {"small", "plain"}) {
    SCOPED_TRACE(model);
    const KokoroBackend& b = model == "small" ? *small_ : *plain_;
    const auto ids = kokoro_token_ids(ref(model, "text").as_string(), 178);
    std::vector<int64_t> want_ids = ints(ref(model, "ids"));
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
  auto h = kokoro_encode(*small_, kokoro_token_ids(std::string(23, 'a'), 178));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(message(h.error()), "text too long: 25 token ids, the position table holds 24");
  const fs::path out = dir_ / "too-long.wav";
  auto s = synthesize_kokoro(*small_, std::string(600, 'a'), std::nullopt, out.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(message(s.error()), "text too long: 602 token ids, the position table holds 24");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Kokoro, DurationsAndAlignmentMatchTheReference) {
  const auto ids = kokoro_token_ids(ref("small", "text").as_string(), 178);
  auto h = kokoro_encode(*small_, ids);
  ASSERT_TRUE(h.has_value());
  auto d = kokoro_durations(small_->duration_predictor, *h);
  ASSERT_TRUE(d.has_value()) << message(d.error());
  std::vector<int64_t> got(d->begin(), d->end());
  EXPECT_EQ(got, ints(ref("small", "durations")));

  auto style = kokoro_voice_style(*small_, "test");
  ASSERT_TRUE(style.has_value());
  auto a = kokoro_align(kokoro_text_to_mel(small_->text_to_mel, *h, *style), *d);
  ASSERT_TRUE(a.has_value()) << message(a.error());
  const auto shape = ints(ref("small", "aligned_shape"));
  EXPECT_EQ(a->shape(), (ar::Shape{1, shape[0], shape[1]}));
  expect_close(host(*a), floats(ref("small", "aligned")), 2e-4f, "aligned frames");

  // Without duration convolutions every token lasts 10 frames: "abc" has 5 ids, so 50 frames.
  auto hp = kokoro_encode(*plain_, kokoro_token_ids("abc", 178));
  ASSERT_TRUE(hp.has_value());
  auto dp = kokoro_durations(plain_->duration_predictor, *hp);
  ASSERT_TRUE(dp.has_value());
  EXPECT_EQ(*dp, std::vector<uint64_t>(5, 10));
  auto zero = kokoro_voice_style(*plain_, std::nullopt);
  ASSERT_TRUE(zero.has_value());
  auto ap = kokoro_align(kokoro_text_to_mel(plain_->text_to_mel, *hp, *zero), *dp);
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->shape(), (ar::Shape{1, 50, 48}));
  expect_close(host(*ap), floats(ref("plain", "unvoiced_aligned")), 2e-4f, "unvoiced frames");
}

TEST(KokoroDurations, PredictedValuesBecomeFrameCounts) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, uint64_t>> cases = {
      {-0.4f, 1}, {0.6f, 1}, {2.5f, 3}, {-2.5f, 3}, {nan, 1}, {0.0f, 1}, {7.49f, 7},
      {1e30f, std::numeric_limits<uint64_t>::max()}, {-inf, std::numeric_limits<uint64_t>::max()}};
  for (auto [v, want] : cases) EXPECT_EQ(kokoro_duration_from_value(v), want) << v;
}

TEST_F(Kokoro, AlignmentRefusesHalfPrecisionAndSumsThatOverflow) {
  const Array x = ar::ones({1, 2, 3}, ar::Dtype::bfloat16);
  auto a = kokoro_align(x, std::vector<uint64_t>{1, 1});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(message(a.error()), "text-to-mel features are bfloat16, not float32");
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  auto b = kokoro_align(ar::ones({1, 2, 3}), std::vector<uint64_t>{big, big});
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(message(b.error()).starts_with("the predicted durations exceed ")) << message(b.error());
}

TEST_F(Kokoro, VoiceStylesComeFromTheModelFolderOnly) {
  auto style = [&](std::optional<std::string_view> v) { return kokoro_voice_style(*small_, v); };
  auto none = style(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->shape(), (ar::Shape{1, 128}));
  EXPECT_EQ(host(*none), std::vector<float>(128, 0.0f));
  // voices/test.npy wins over test.npy beside it.
  auto test = style("test");
  ASSERT_TRUE(test.has_value());
  expect_close(host(*test), floats(ref("small", "style")), 0, "voices/test.npy");
  auto missing = style("nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->shape(), (ar::Shape{1, 128}));
  // A file beside the voices folder is the second place looked at.
  ASSERT_TRUE(vek::file::write_all(dir_ / "small" / "beside.npy", std::string("\0\0\x80\x3f\0\0\0\x40", 8)));
  auto beside = style("beside");
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(host(*beside), (std::vector<float>{1.0f, 2.0f}));

  for (std::string_view bad : std::vector<std::string_view>{"../small/voices/test", "..", "", "a/b", "/etc/passwd",
                                                            std::string_view("a\0b", 3)}) {
    auto s = style(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_TRUE(message(s.error()).starts_with("invalid voice name: ")) << message(s.error());
  }
  // A voice file that exists but cannot be read.
  fs::create_directories(dir_ / "small" / "voices" / "folder.npy");
  auto unreadable = style("folder");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(message(unreadable.error()).starts_with("read voice: ")) << message(unreadable.error());
  EXPECT_NE(message(unreadable.error()).find("Is a directory"), std::string::npos);
}

// A NumPy file whose header length field says `header_len`, followed by `header` bytes of
// header text and the data.
std::string npy(uint8_t version, uint32_t header_len, std::string_view data, size_t header = SIZE_MAX) {
  std::string b = "\x93NUMPY";
  b.push_back(static_cast<char>(version));
  b.push_back('\0');
  for (int i = 0; i < (version == 1 ? 2 : 4); ++i) b.push_back(static_cast<char>((header_len >> (8 * i)) & 0xFF));
  b += std::string(header == SIZE_MAX ? header_len : header, ' ');
  b += data;
  return b;
}

TEST(KokoroVoiceFile, NumPyHeadersAndRawFloats) {
  const std::string two = std::string("\0\0\x80\x3f\0\0\0\x40", 8);  // 1.0, 2.0
  struct Case {
    std::string bytes;
    std::vector<float> want;  // empty: the zero style of 128 values
  };
  const std::vector<Case> cases = {
      {npy(1, 6, two), {1.0f, 2.0f}},
      {npy(2, 6, two), {1.0f, 2.0f}},
      {npy(3, 6, two + "\x01\x02"), {1.0f, 2.0f}},  // a trailing part of a float is dropped
      {std::string("\0\0\x80\x3f\x01\x02", 6), {1.0f}},
      {two, {1.0f, 2.0f}},
      {std::string("\x93N\x01", 3), {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto s = parse_voice_file(c.bytes, 128);
    ASSERT_TRUE(s.has_value()) << message(s.error());
    if (c.want.empty()) {
      EXPECT_EQ(s->shape(), (ar::Shape{1, 128}));
      EXPECT_EQ(host(*s), std::vector<float>(128, 0.0f));
    } else {
      EXPECT_EQ(s->shape(), (ar::Shape{1, static_cast<int64_t>(c.want.size())}));
      EXPECT_EQ(host(*s), c.want);
    }
  }
  // Headers that end past the end of the file: never a read outside it.
  for (const std::string& bytes : {npy(1, 200, two, 10), npy(2, 0xFFFFFFFF, two, 0), std::string("\x93NUMPY\x02\0\x10\0\0", 11)}) {
    auto s = parse_voice_file(bytes, 128);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(message(s.error()).starts_with("read voice: the NumPy header ends at byte ")) << message(s.error());
  }
}

TEST_F(Kokoro, RealVoiceFileIsReadWhole) {
  const fs::path voice = source_dir() / "node_modules" / "kokoro-js" / "voices" / "af_heart.bin";
  if (!fs::exists(voice)) GTEST_SKIP() << "the npm package kokoro-js is not installed (scripts/setup installs it)";
  auto bytes = vek::file::read_all(voice);
  ASSERT_TRUE(bytes.has_value());
  fs::copy_file(voice, dir_ / "plain" / "voices" / "af_heart.npy", fs::copy_options::overwrite_existing);
  auto s = kokoro_voice_style(*plain_, "af_heart");
  ASSERT_TRUE(s.has_value()) << message(s.error());
  // No row is chosen: the whole pack (510 rows of 256) is one style of 130560 values.
  ASSERT_EQ(s->shape(), (ar::Shape{1, 130560}));
  std::vector<float> want(130560);
  std::memcpy(want.data(), bytes->data(), want.size() * sizeof(float));
  EXPECT_EQ(host(*s), want);

  // Without a style projection a style of another width adds nothing; the speech is the
  // unvoiced one.
  const fs::path out = dir_ / "af_heart.wav", plain_out = dir_ / "plain.wav";
  ASSERT_TRUE(synthesize_kokoro(*plain_, "abc", "af_heart", out.string()).has_value());
  ASSERT_TRUE(synthesize_kokoro(*plain_, "abc", std::nullopt, plain_out.string()).has_value());
  EXPECT_EQ(*vek::file::read_all(out), *vek::file::read_all(plain_out));
  // With one, the widths disagree and the product's shape error ends the synthesis.
  fs::copy_file(voice, dir_ / "small" / "voices" / "af_heart.npy", fs::copy_options::overwrite_existing);
  const fs::path bad = dir_ / "mismatch.wav";
  auto r = synthesize_kokoro(*small_, "abc", "af_heart", bad.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(message(r.error()).starts_with("[")) << message(r.error());
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(Kokoro, StyleIsAddedWhenItIsAsWideAsTheHiddenStates) {
  auto h = kokoro_encode(*plain_, kokoro_token_ids("abc", 178));
  ASSERT_TRUE(h.has_value());
  auto wide = kokoro_voice_style(*plain_, "wide");
  ASSERT_TRUE(wide.has_value());
  ASSERT_EQ(wide->shape(), (ar::Shape{1, 48}));
  auto a = kokoro_align(kokoro_text_to_mel(plain_->text_to_mel, *h, *wide), std::vector<uint64_t>(5, 10));
  ASSERT_TRUE(a.has_value());
  expect_close(host(*a), floats(ref("plain", "aligned")), 2e-4f, "voiced frames");
}

// ---- the back half ----

TEST_F(Kokoro, DecoderAndSpectralHeadMatchTheReference) {
  const auto shape = ints(ref("small", "aligned_shape"));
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
  ASSERT_EQ(wave->size(), static_cast<size_t>(16 + 4 * dshape[0]));
  expect_close(*wave, floats(ref("small", "waveform")), 1e-4f, "waveform");
  const auto pcm = kokoro_pcm16(*wave);
  const auto want = ints(ref("small", "pcm16"));
  ASSERT_EQ(pcm.size(), want.size());
  int64_t worst = 0;
  for (size_t i = 0; i < pcm.size(); ++i) worst = std::max<int64_t>(worst, std::abs(pcm[i] - want[i]));
  EXPECT_LE(worst, 2);

  // A one-channel output is the waveform itself.
  const auto pshape = ints(ref("plain", "decoded_shape"));
  const Array plain = Array::from_vector(floats(ref("plain", "decoded")), {1, pshape[0], pshape[1]});
  auto first = kokoro_waveform(plain_->decoder, plain);
  ASSERT_TRUE(first.has_value());
  expect_close(*first, floats(ref("plain", "waveform")), 0, "first channel");
}

TEST(KokoroSpectralHead, ChannelCountDecidesTheTransform) {
  IstftNetDecoder d;
  const Array x17 = ar::random::normal({1, 6, 17}, ar::Dtype::float32, 0, 1, ar::random::key(1));
  auto w17 = kokoro_waveform(d, x17);
  ASSERT_TRUE(w17.has_value());
  EXPECT_EQ(*w17, host(ar::slice_axis(x17, 2, 0, 1)));

  const int64_t frames = 7;
  const Array x18 = ar::random::normal({1, frames, 18}, ar::Dtype::float32, 0, 0.5f, ar::random::key(2));
  auto w18 = kokoro_waveform(d, x18);
  ASSERT_TRUE(w18.has_value());
  ASSERT_EQ(w18->size(), static_cast<size_t>(16 + 4 * frames));
  EXPECT_EQ((*w18)[0], 0.0f);  // w[0] = 0
  for (size_t i = w18->size() - 4; i < w18->size(); ++i) EXPECT_EQ((*w18)[i], 0.0f) << i;
  EXPECT_NE((*w18)[1], 0.0f);

  auto bad = kokoro_waveform(d, ar::astype(x17, ar::Dtype::bfloat16));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "decoder samples are bfloat16, not float32");
}

TEST(KokoroSamples, PeakNormalisedClampedAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{1e-9f, -1e-9f}), (std::vector<int16_t>{0, 0}));  // silent: unscaled
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{2.0f, -2.0f, 1.0f, nan}),
            (std::vector<int16_t>{31128, -31128, 15564, 0}));
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{1.0f, 0.5f / 0.95f})[1], 16383);
  EXPECT_EQ(kokoro_pcm16(std::vector<float>{3e-9f, -7e-9f}), (std::vector<int16_t>{0, 0}));
}

TEST(KokoroWav, HeaderFieldsAndSize) {
  const std::vector<int16_t> ten{0, 1, -1, 32767, -32768, 5, 6, 7, 8, 9};
  const std::string b = wav::pcm16_bytes(ten, 24000);
  ASSERT_EQ(b.size(), 64u);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return v;
  };
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(u32(at) & 0xFFFF); };
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 56u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 24000u);
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 20u);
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
  ASSERT_EQ(bytes->size(), 44 + 2 * want.size());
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
  EXPECT_EQ(log_field(*durations, "phones"), "10");
  int64_t total = 0;
  for (int64_t d : ints(ref("small", "durations"))) total += d;
  EXPECT_EQ(log_field(*durations, "total_frames"), std::to_string(total));
  const auto* written = find_record(records, "WAV file written");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(log_field(*written, "path"), out.string());
  EXPECT_EQ(log_field(*written, "samples"), std::to_string(want.size()));
  EXPECT_EQ(log_field(*written, "duration_secs"),
            fmt::format("{}", static_cast<float>(want.size()) / 24000.0f));

  if (std::system("command -v soxi >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soxi (Debian package sox) is not installed; the header was checked above";
  }
  const std::string q = "'" + out.string() + "'";
  EXPECT_EQ(run("soxi -r " + q), "24000");
  EXPECT_EQ(run("soxi -c " + q), "1");
  EXPECT_EQ(run("soxi -b " + q), "16");
  EXPECT_EQ(run("soxi -e " + q), "Signed Integer PCM");
  EXPECT_EQ(run("soxi -s " + q), std::to_string(want.size()));
}

TEST_F(Kokoro, WritingIntoAMissingFolderFails) {
  const fs::path out = dir_ / "no-such-folder" / "speech.wav";
  vek::log::CaptureSink sink;
  auto r = synthesize_kokoro(*plain_, "a", std::nullopt, out.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), InferenceError::Kind::inference_failed);
  EXPECT_TRUE(message(r.error()).starts_with("write WAV: ")) << message(r.error());
  EXPECT_FALSE(fs::exists(out.parent_path()));
  const auto records = sink.records();
  const auto* start = find_record(records, "synthesizing speech with Kokoro");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(log_field(*start, "voice"), "default");
}

}  // namespace
