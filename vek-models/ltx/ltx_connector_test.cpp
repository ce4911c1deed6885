// The LTX text connector on the small checkpoint of tests/make_ltx_dit_fixture.py against its
// numpy reference: a left-padded prompt with and without registers, every position a token,
// the zero stack of a missing encoder; the rotary table, the register tiling, the refusals.
#include "vek-models/ltx/detail/ltx_connector.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-models/ltx/testing/ltx_dit_fixture.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;
using vek::backend::testing::expect_close;
using vek::backend::testing::LtxDitFixture;

namespace {

// Dense float32 weights throughout: float32 against the reference's float64.
constexpr float kTol = 1e-4f;

class LtxConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new LtxDitFixture;
    ASSERT_TRUE(fixture_->ok());
    auto c = load_ltx_connector(fixture_->weights(), fixture_->config());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    connector_ = new LtxConnector(std::move(*c));
    char tmpl[] = "/tmp/ltx-connector-dumps-XXXXXX";
    dumps_ = mkdtemp(tmpl);
  }
  static void TearDownTestSuite() {
    delete connector_;
    delete fixture_;
    fs::remove_all(dumps_);
  }

  static ar::Array run(const LtxConnectorStream& s, bool zero, int64_t tokens, const char* scale, const char* name) {
    ar::Array stack = fixture_->input("stack");
    if (zero) stack = ar::zeros(stack.shape());
    const auto sc = static_cast<float>(fixture_->meta(scale).as_f64());
    return ltx_connector_forward(zero, stack, 1, tokens, s, ar::Array(sc), name);
  }
  static int64_t tokens() { return fixture_->meta("prompt_tokens").as_i64(); }

  static inline LtxDitFixture* fixture_ = nullptr;
  static inline LtxConnector* connector_ = nullptr;
  static inline fs::path dumps_;
};

TEST_F(LtxConnectorTest, LoadsBothStreamsWithTheirOptionalParts) {
  const LtxConnector& c = *connector_;
  ASSERT_EQ(c.video.blocks.size(), 2u);
  ASSERT_EQ(c.audio.blocks.size(), 2u);
  EXPECT_EQ(c.video.blocks[0].heads, 2u);
  EXPECT_EQ(c.video.blocks[0].head_dim, 64u);
  EXPECT_EQ(c.audio.blocks[1].head_dim, 32u);
  EXPECT_TRUE(c.video.blocks[0].to_gate_logits && c.video.blocks[0].q_norm && c.video.blocks[1].k_norm);
  EXPECT_FALSE(c.audio.blocks[0].to_gate_logits || c.audio.blocks[0].q_norm || c.audio.blocks[0].k_norm);
  ASSERT_TRUE(c.video.learnable_registers.has_value());
  EXPECT_EQ(c.video.learnable_registers->shape(), (ar::Shape{5, 128}));
  EXPECT_FALSE(c.audio.learnable_registers.has_value());

  ar::WeightMap w = fixture_->weights();
  w.erase("connector.audio_embeddings_connector.transformer_1d_blocks.1.ff.net.2.weight");
  auto bad = load_ltx_connector(w, fixture_->config());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "missing tensor: connector.audio_embeddings_connector.transformer_1d_blocks.1.ff.net.2.weight");
}

// The first forward of each stream dumps its projection and its output.
TEST_F(LtxConnectorTest, APaddedPromptMatchesTheReferenceAndDumpsItsStages) {
  setenv("VEK_DUMP_LTX_STAGE", dumps_.c_str(), 1);
  ar::Array video = run(connector_->video, false, tokens(), "video_scale", "video");
  ar::Array audio = run(connector_->audio, false, tokens(), "audio_scale", "audio");
  unsetenv("VEK_DUMP_LTX_STAGE");
  expect_close(video, fixture_->reference("connector_video"), kTol, "video");
  expect_close(audio, fixture_->reference("connector_audio"), kTol, "audio");
  for (const char* name : {"connector_proj_video", "connector_out_video", "connector_proj_audio", "connector_out_audio"})
    EXPECT_TRUE(fs::exists(dumps_ / (std::string(name) + ".bin"))) << name;
  EXPECT_EQ(*vek::file::read_all(dumps_ / "connector_out_audio.meta"), "[1, 16, 64]\n");
}

TEST_F(LtxConnectorTest, EveryPositionATokenAndTheZeroStackMatchTheReference) {
  expect_close(run(connector_->video, false, 40, "video_scale", "video"),
               fixture_->reference("connector_video_all_tokens"), kTol, "all tokens");
  // A missing encoder: the video stream runs on its registers alone, the audio stream (without
  // registers) on the projection of zeros.
  expect_close(run(connector_->video, true, 0, "video_scale", "video"), fixture_->reference("connector_video_zero"),
               kTol, "zero stack, registers");
  expect_close(run(connector_->audio, true, 0, "audio_scale", "audio"), fixture_->reference("connector_audio_zero"),
               kTol, "zero stack, no registers");
}

// Position i < n holds real token T − n + i, every later position register i mod R. Without
// blocks the result is the final RMS norm of those vectors, which keeps their directions.
TEST_F(LtxConnectorTest, RegistersFillThePositionsAfterTheTokens) {
  LtxConnectorStream s;
  s.aggregate_embed = DenseLinear{ar::Array::from_vector(std::vector<float>{1, 0, 0, 1}, {2, 2}), std::nullopt};
  const std::vector<std::array<float, 2>> regs{{1, 0}, {0, 1}, {1, 1}};
  s.learnable_registers = ar::Array::from_vector(std::vector<float>{1, 0, 0, 1, 1, 1}, {3, 2});
  std::vector<float> stack;
  for (int i = 0; i < 7; ++i) stack.insert(stack.end(), {static_cast<float>(-i - 1), static_cast<float>(2 * i + 1)});
  const ar::Array input = ar::Array::from_vector(stack, {1, 7, 2});
  auto rms = [](std::array<float, 2> v) {
    const float r = 1.0f / std::sqrt((v[0] * v[0] + v[1] * v[1]) / 2 + 1e-6f);
    return std::array<float, 2>{v[0] * r, v[1] * r};
  };
  ar::Array out = ltx_connector_forward(false, input, 1, 2, s, ar::Array(1.0f), "t");
  auto got = out.to_vector<float>();
  ASSERT_TRUE(got.has_value()) << out.error().message;
  ASSERT_EQ(got->size(), 14u);
  for (int i = 0; i < 7; ++i) {
    // Tokens 5 and 6 first, then registers 2, 0, 1, 2, 0.
    const std::array<float, 2> want = i < 2 ? rms({stack[(5 + i) * 2], stack[(5 + i) * 2 + 1]}) : rms(regs[i % 3]);
    EXPECT_NEAR((*got)[i * 2], want[0], 1e-5) << i;
    EXPECT_NEAR((*got)[i * 2 + 1], want[1], 1e-5) << i;
  }

  LtxConnectorStream none = s;
  none.learnable_registers = ar::zeros({0, 2});
  ar::Array bad = ltx_connector_forward(false, input, 1, 2, none, ar::Array(1.0f), "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "learnable registers must hold at least one register");
  none.learnable_registers = ar::zeros({6});
  bad = ltx_connector_forward(true, ar::zeros({1, 7, 2}), 1, 0, none, ar::Array(1.0f), "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "learnable registers must have 2 dimensions, got 1");
}

TEST_F(LtxConnectorTest, RotaryTablePositionsAndFrequencies) {
  auto [cos, sin] = ltx_connector_rope(2, 2, 8);
  ASSERT_EQ(cos.shape(), (ar::Shape{1, 2, 2, 2}));
  // Frequencies π/2 · 10000^(j/3) for j = 0 … 3, head 0 taking j = 0, 1; positions −1 and
  // 2/4096 − 1.
  auto s = sin.to_vector<float>();
  ASSERT_TRUE(s.has_value());
  const double pos[2] = {-1.0, 2.0 / 4096 - 1}, half_pi = 1.5707963267948966;
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 2; ++l)
      for (int j = 0; j < 2; ++j) {
        const double f = half_pi * std::pow(10000.0, (h * 2 + j) / 3.0);
        EXPECT_NEAR((*s)[(h * 2 + l) * 2 + j], std::sin(pos[l] * f), 2e-3) << h << l << j;
      }
}

}  // namespace
