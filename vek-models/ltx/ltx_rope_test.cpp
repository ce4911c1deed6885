// The LTX rotary tables: token times and centres, the layout of the angles (leading zeros,
// frequencies outer, axes inner), the frequency range, the absent audio pairs, the refusals.
#include "vek-models/ltx/detail/ltx_rope.hpp"
#include "vek-models/common/testing/reference.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"

namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::host;

constexpr double kHalfPi = 1.5707963267948966;

TEST(LtxRope, FrameTimesAreTheCentresOfThePixelAndMelFrames) {
  struct Case {
    float fps;
    std::vector<float> want;
  };
  for (const Case& c : {Case{24, {0.5f / 24, 5.0f / 24, 13.0f / 24}}, Case{30, {0.5f / 30, 5.0f / 30, 13.0f / 30}}}) {
    std::vector<float> got = ltx_video_frame_times(3, c.fps);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-7) << c.fps << " " << i;
  }
  std::vector<float> audio = ltx_audio_frame_times(3);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_NEAR(audio[0], 0.005f, 1e-8);
  EXPECT_NEAR(audio[1], 0.03f, 1e-8);
  EXPECT_NEAR(audio[2], 0.07f, 1e-8);
}

// Two heads of width 8 over three axes: F = 2 frequencies (π/2 and 10000·π/2), half = 8, so
// each token's row is 2 zeros, then (time, row, column) at frequency 0, then at frequency 1.
TEST(LtxRope, VideoAnglesLeadWithZerosThenFrequencyMajorAxisMinor) {
  auto tables = build_ltx_rope_tables(1, 2, 3, 0, 2, 8, 2, 8, 24.0f);
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  EXPECT_FALSE(tables->audio.has_value());
  EXPECT_FALSE(tables->audio_cross.has_value());
  ASSERT_TRUE(tables->video && tables->video_cross);
  const auto& [cos, sin] = *tables->video;
  ASSERT_EQ(cos.shape(), (ar::Shape{1, 2, 6, 4}));
  std::vector<float> c = host(cos), s = host(sin);
  const double f[2] = {kHalfPi, 10000 * kHalfPi};
  const double t = 0.5 / 24 / 20 * 2 - 1;  // −0.9979167
  for (int m = 0; m < 2; ++m)
    for (int p = 0; p < 3; ++p) {
      const int token = m * 3 + p;
      const double frac[3] = {t, (32.0 * m + 16) / 2048 * 2 - 1, (32.0 * p + 16) / 2048 * 2 - 1};
      double angle[8] = {0, 0};
      for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 3; ++a) angle[2 + k * 3 + a] = frac[a] * f[k];
      for (int e = 0; e < 8; ++e) {
        const size_t at = static_cast<size_t>(((e / 4) * 6 + token) * 4 + e % 4);
        // The highest frequency carries the float32 rounding of angles near 15700 radians.
        const double tol = e >= 5 ? 2e-3 : 1e-6;
        EXPECT_NEAR(c[at], std::cos(angle[e]), tol) << token << " " << e;
        EXPECT_NEAR(s[at], std::sin(angle[e]), tol) << token << " " << e;
      }
    }
  // The cross-modal table: the time alone, one frequency per entry from π/2 up.
  const auto& [xc, xs] = *tables->video_cross;
  ASSERT_EQ(xs.shape(), (ar::Shape{1, 2, 6, 4}));
  EXPECT_NEAR(host(xs)[0], std::sin(t * kHalfPi), 1e-6);
}

TEST(LtxRope, AudioPairsComeWithAudioFrames) {
  auto tables = build_ltx_rope_tables(2, 1, 1, 3, 2, 8, 2, 4, 24.0f);
  ASSERT_TRUE(tables.has_value());
  ASSERT_TRUE(tables->audio && tables->audio_cross);
  EXPECT_EQ(tables->audio->first.shape(), (ar::Shape{1, 2, 3, 2}));
  EXPECT_EQ(tables->video_cross->first.shape(), (ar::Shape{1, 2, 2, 2}));
  // Frequency 0 of audio frame 1: (0.03 / 20 · 2 − 1) · π/2.
  EXPECT_NEAR(host(tables->audio->second)[2], std::sin((0.03 / 20 * 2 - 1) * kHalfPi), 1e-6);
}

TEST(LtxRope, ASingleFrequencyIsHalfPi) {
  auto [cos, sin] = ltx_rope_table({{10.0f, 20.0f}}, 1, 2, {20.0f});
  std::vector<float> s = host(sin);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0], std::sin(0.0), 1e-7);
  EXPECT_NEAR(s[1], std::sin(kHalfPi), 1e-7);
}

TEST(LtxRope, RefusesMismatchedAxesNegativeGridsAndNoFrameRate) {
  auto [cos, sin] = ltx_rope_table({{1.0f}, {2.0f}}, 1, 8, {20.0f});
  ASSERT_FALSE(cos.ok());
  EXPECT_EQ(cos.error().message, "positions axis count mismatch");
  auto bad = build_ltx_rope_tables(1, -2, 3, 0, 2, 8, 2, 8, 24.0f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "rotary grid size -2 is negative");
  for (float fps : {0.0f, -24.0f, std::nanf("")}) {
    auto no_rate = build_ltx_rope_tables(1, 2, 3, 0, 2, 8, 2, 8, fps);
    ASSERT_FALSE(no_rate.has_value()) << fps;
    EXPECT_TRUE(no_rate.error().message().starts_with("rotary tables need a positive frame rate, got ")) << fps;
  }
}

}  // namespace
