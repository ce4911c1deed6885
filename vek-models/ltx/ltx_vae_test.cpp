// The LTX video VAE on the small weights of tests/make_ltx_vae_fixture.py: loading with the fixed
// stage layouts, decoding and encoding against the numpy reference, the causal convolution's
// view of time, the frame counts, and the refusals.
#include "vek-models/ltx/detail/ltx_vae.hpp"

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-models/ltx/testing/ltx_vae_fixture.hpp"

namespace ar = vek::array;
using namespace vek::backend;
using vek::backend::testing::expect_close;
using vek::backend::testing::LtxVaeFixture;

namespace {

// float32 reference against float32 weights: only summation order differs.
constexpr float kTolerance = 1e-4f;

class LtxVae : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new LtxVaeFixture();
    ASSERT_TRUE(fixture_->ok());
    weights_ = new ar::WeightMap(fixture_->weights());
    config_.latent_channels = static_cast<uint64_t>(fixture_->size("latent_channels"));
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete fixture_;
  }
  static LtxVideoVae load(const ar::WeightMap& w, LtxVaeKind kind) {
    auto vae = load_ltx_video_vae(w, kind == LtxVaeKind::decoder ? "vae_decoder" : "vae_encoder", kind, config_);
    EXPECT_TRUE(vae.has_value()) << (vae ? "" : vae.error().message());
    return vae ? *vae : LtxVideoVae{};
  }
  static std::vector<size_t> group_sizes(const LtxVideoVae& vae) {
    std::vector<size_t> out;
    for (const auto& g : vae.groups) out.push_back(g.size());
    return out;
  }

  static inline LtxVaeFixture* fixture_ = nullptr;
  static inline ar::WeightMap* weights_ = nullptr;
  static inline LtxConfig config_;
};

using Factors = std::array<int32_t, 3>;

TEST_F(LtxVae, LoadsEachKindWithItsStageLayout) {
  LtxVideoVae dec = load(*weights_, LtxVaeKind::decoder);
  EXPECT_EQ(group_sizes(dec), (std::vector<size_t>{2, 2, 4, 6, 4}));
  EXPECT_EQ(dec.resamples[0].factors, (Factors{2, 2, 2}));
  EXPECT_EQ(dec.resamples[2].factors, (Factors{2, 1, 1}));
  EXPECT_EQ(dec.resamples[3].factors, (Factors{1, 2, 2}));
  EXPECT_TRUE(dec.mean && dec.std);
  // The fixture leaves the biases out of the last block of each group.
  EXPECT_TRUE(dec.groups[3][0].conv1.bias.has_value());
  EXPECT_FALSE(dec.groups[3][5].conv1.bias.has_value());

  LtxVideoVae enc = load(*weights_, LtxVaeKind::encoder);
  EXPECT_EQ(group_sizes(enc), (std::vector<size_t>{4, 6, 4, 2, 2}));
  EXPECT_EQ(enc.resamples[0].factors, (Factors{1, 2, 2}));
  EXPECT_EQ(enc.resamples[1].factors, (Factors{2, 1, 1}));
  EXPECT_EQ(enc.resamples[3].factors, (Factors{2, 2, 2}));
  EXPECT_TRUE(enc.mean && enc.std);  // under the encoder's own statistic names
}

TEST_F(LtxVae, AMissingRequiredKeyFailsWithItsName) {
  const std::vector<std::pair<std::string, LtxVaeKind>> cases{
      {"vae_decoder.conv_in.conv.weight", LtxVaeKind::decoder},
      {"vae_decoder.up_blocks.6.res_blocks.5.conv2.conv.weight", LtxVaeKind::decoder},
      {"vae_decoder.up_blocks.7.conv.conv.weight", LtxVaeKind::decoder},
      {"vae_encoder.down_blocks.1.conv.conv.weight", LtxVaeKind::encoder},
      {"vae_encoder.conv_out.conv.weight", LtxVaeKind::encoder},
  };
  for (const auto& [key, kind] : cases) {
    ar::WeightMap w = *weights_;
    w.erase(key);
    auto vae = load_ltx_video_vae(w, kind == LtxVaeKind::decoder ? "vae_decoder" : "vae_encoder", kind, config_);
    ASSERT_FALSE(vae.has_value()) << key;
    EXPECT_EQ(vae.error().kind(), vek::inference::InferenceError::Kind::inference_failed);
    EXPECT_EQ(vae.error().message(), "missing tensor: " + key);
  }
}

TEST_F(LtxVae, DecodesLikeTheReference) {
  auto frames = ltx_vae_decode(load(*weights_, LtxVaeKind::decoder), fixture_->input("latents"));
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  expect_close(*frames, fixture_->reference("frames"), kTolerance);
  // The network's output leaves [-1, 1] in places; the frames never leave [0, 1].
  auto values = frames->to_vector<float>();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*std::min_element(values->begin(), values->end()), 0.0f);
  EXPECT_EQ(*std::max_element(values->begin(), values->end()), 1.0f);
}

TEST_F(LtxVae, WithoutEitherStatisticTheLatentsPassUnchanged) {
  for (const char* absent : {"vae_decoder.per_channel_statistics.std", "vae_decoder.per_channel_statistics.mean"}) {
    ar::WeightMap w = *weights_;
    w.erase(absent);
    auto frames = ltx_vae_decode(load(w, LtxVaeKind::decoder), fixture_->input("latents"));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    SCOPED_TRACE(absent);
    expect_close(*frames, fixture_->reference("frames_no_stats"), kTolerance);
  }
}

TEST_F(LtxVae, EncodesLikeTheReferenceAndRefusesAFrameCountOffEight) {
  const LtxVideoVae enc = load(*weights_, LtxVaeKind::encoder);
  const ar::Array pixels = fixture_->input("pixels");
  auto latents = ltx_vae_encode(enc, pixels);
  ASSERT_TRUE(latents.has_value()) << latents.error().message();
  expect_close(*latents, fixture_->reference("encoded"), kTolerance);

  // 9 frames reach the first time downsample as 9 and cannot be halved.
  ar::Array nine = ar::concatenate({pixels, ar::slice_axis(pixels, 1, 0, 1)}, 1);
  auto refused = ltx_vae_encode(enc, nine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vek::inference::InferenceError::Kind::inference_failed);
  EXPECT_FALSE(refused.error().message().empty());

  // An encoder giving fewer channels than the latent has is refused, not cut short.
  LtxVideoVae narrow = enc;
  narrow.latent_channels = 64;
  auto few = ltx_vae_encode(narrow, pixels);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().message(), "the video VAE encoder gives 17 channels, fewer than the 64 latent channels");
}

// Checkpoints keep their type: a bfloat16 one runs through the same operations, within what
// bfloat16 rounding over some thirty convolutions gives (about 3e-2 here).
TEST_F(LtxVae, ABfloat16CheckpointDecodesAndEncodesToo) {
  ar::WeightMap w = *weights_;
  for (auto& [key, a] : w) a = ar::astype(a, ar::Dtype::bfloat16);
  auto frames = ltx_vae_decode(load(w, LtxVaeKind::decoder), ar::astype(fixture_->input("latents"), ar::Dtype::bfloat16));
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  expect_close(*frames, fixture_->reference("frames"), 6e-2f);
  auto latents = ltx_vae_encode(load(w, LtxVaeKind::encoder), fixture_->input("pixels"));
  ASSERT_TRUE(latents.has_value()) << latents.error().message();
  expect_close(*latents, fixture_->reference("encoded"), 6e-2f);
}

TEST_F(LtxVae, FrameCountsAndSizesFollowTheLatents) {
  const LtxVideoVae dec = load(*weights_, LtxVaeKind::decoder);
  const int64_t c = static_cast<int64_t>(config_.latent_channels);
  const std::vector<std::pair<ar::Shape, ar::Shape>> cases{
      {{1, c, 1, 1, 1}, {1, 1, 32, 32, 3}},
      {{1, c, 6, 1, 1}, {1, 41, 32, 32, 3}},
      {{1, c, 1, 16, 24}, {1, 1, 512, 768, 3}},
  };
  for (const auto& [in, out] : cases) {
    auto frames = ltx_vae_decode(dec, ar::zeros(in));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    EXPECT_EQ(ar::shape_text(frames->shape()), ar::shape_text(out));
  }
}

// One input and one output channel with 1 × 1 taps (1, 10, 100), from the earliest tap to the
// latest: each output frame shows which input frames it summed.
TEST(LtxCausalConv3d, EachFrameSeesOnlyItselfAndEarlierFrames) {
  LtxCausalConv3d conv{ar::Array::from_vector<float>({1, 10, 100}, {1, 3, 1, 1, 1}), std::nullopt};
  ar::Array x = ar::Array::from_vector<float>({1, 2}, {1, 2, 1, 1, 1});
  auto y = ltx_causal_conv3d(x, conv).to_vector<float>();
  ASSERT_TRUE(y.has_value()) << y.error().message;
  // Frame 0 from (f0, f0, f0); frame 1 from (f0, f0, f1).
  EXPECT_EQ(*y, (std::vector<float>{111, 1 + 10 + 200}));
}

TEST(LtxVaeResample, SpaceToDepthUndoesTheUpsampleOfAFrameKeepingFactor) {
  // A 1 × 1 × 1 identity convolution of 8 channels, so the upsample is its rearrangement alone.
  std::vector<float> eye(64, 0.0f);
  for (int i = 0; i < 8; ++i) eye[i * 8 + i] = 1.0f;
  LtxVaeResample up{{ar::Array::from_vector(eye, {8, 1, 1, 1, 8}), std::nullopt}, {1, 2, 2}};
  ar::Array x = ar::random::normal({1, 3, 2, 2, 8}, ar::Dtype::float32, 0, 1, ar::random::key(3));
  ar::Array y = ltx_vae_upsample(up, x);
  EXPECT_EQ(ar::shape_text(y.shape()), ar::shape_text({1, 3, 4, 4, 2}));
  expect_close(ltx_space_to_depth(y, 1, 2, 2), x, 0.0f);

  up.factors = {2, 1, 1};
  EXPECT_EQ(ltx_vae_upsample(up, x).dim(1), 5);  // 2T − 1
}

TEST(LtxVaeShapes, WrongRanksAreReportedNotFollowed) {
  LtxVideoVae vae;
  auto decoded = ltx_vae_decode(vae, ar::zeros({1, 16, 2, 2}));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "the video latents must have 5 dimensions, got 4");
  // A convolution weight of another rank than a weight file should hold.
  LtxCausalConv3d flat{ar::zeros({4, 3, 3, 4}), std::nullopt};
  ar::Array y = ltx_causal_conv3d(ar::zeros({1, 2, 4, 4, 4}), flat);
  ASSERT_FALSE(y.ok());
  EXPECT_EQ(y.error().message, "a video VAE convolution weight must have 5 dimensions, got 4");
}

}  // namespace
