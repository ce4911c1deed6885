// The small operations of the Flux pipeline on hand-made inputs: the sigma schedule, the
// timestep embedding, the latent unpacking, the rotary tables and their application, the
// normalisations, modulation chunks, the GELU forms and the 8-bit pixel conversion.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::host;

TEST(FluxSampler, SigmasFollowTheShiftedScheduleDownToZero) {
  // One step is the case where both n - 1 and the stretch factor would divide by zero.
  EXPECT_EQ(flux_sigmas(1), (std::vector<float>{1.0f, 0.0f}));
  const auto two = flux_sigmas(2);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_FLOAT_EQ(two[0], 1.0f);
  EXPECT_NEAR(two[1], 0.02f, 1e-6);
  const auto four = flux_sigmas(4);
  // The third value by hand: t is 0.334, the shift gives 0.576849, and 1 - 0.423151 / 1.017639 is
  // 0.584184.
  const float want4[] = {1.0f, 0.847524f, 0.584184f, 0.02f, 0.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(four[i], want4[i], 2e-6) << i;
  const auto twenty = flux_sigmas(20);
  // Twenty steps need 21 sigmas, since each step reads its own and the next.
  ASSERT_EQ(twenty.size(), 21u);
  EXPECT_NEAR(twenty[1], 0.980339f, 2e-6);
  EXPECT_NEAR(twenty[2], 0.959278f, 2e-6);
  EXPECT_NEAR(twenty[18], 0.148386f, 2e-6);
  EXPECT_NEAR(twenty[19], 0.02f, 1e-6);
  EXPECT_EQ(twenty[20], 0.0f);
}

TEST(FluxSampler, TimestepEmbeddingPutsCosinesFirst) {
  // At value 0 every angle is 0, so exact comparison works: the first half must be cos 0 = 1 and
  // the second sin 0 = 0. Swapped halves would fail at once.
  const auto zero = host(flux_timestep_embedding(0.0f));
  ASSERT_EQ(zero.size(), 256u);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(zero[i], 1.0f);
    EXPECT_EQ(zero[128 + i], 0.0f);
  }
  const auto v = host(flux_timestep_embedding(1000.0f));
  // The frequency at index 0 is exactly 1, so the angle is the value itself.
  EXPECT_FLOAT_EQ(v[0], std::cos(1000.0f));
  EXPECT_FLOAT_EQ(v[128], std::sin(1000.0f));
}

TEST(FluxSampler, EulerStepMovesAlongThePredictionAndRefusesTheLastIndex) {
  const std::vector<float> s = {1.0f, 0.25f, 0.0f};
  // Sigma falls from 1 to 0.25, so the result is 1 + 2 · (-0.75) = -0.5.
  auto next = flux_euler_step(s, ar::full({1, 2}, 2.0f), 0, ar::full({1, 2}, 1.0f));
  EXPECT_EQ(host(next), (std::vector<float>{-0.5f, -0.5f}));
  // Index 2 is the final sigma and has no successor; the step must give a failed array, not read
  // past the end.
  EXPECT_FALSE(flux_euler_step(s, ar::ones({1}), 2, ar::ones({1})).ok());
}

TEST(FluxSampler, UnpackingPlacesEachPatchFeatureAtItsPixel) {
  // [1, 4 tokens, 64] with C = 16 over a 2 × 2 patch grid.
  ar::Array x = ar::reshape(ar::arange(0, 4 * 64, 1), {1, 4, 64});
  ar::Array z = flux_unpack_latents(x, 16, 2, 2);
  ASSERT_EQ(z.shape(), (ar::Shape{1, 16, 4, 4}));
  const auto v = host(z);
  // Flat index into [1, 16, 4, 4]. The input counts upwards, so a value read here names its source
  // as token · 64 + feature.
  auto at = [&](int c, int y, int xx) { return v[(c * 4 + y) * 4 + xx]; };
  EXPECT_EQ(at(0, 0, 2), 64.0f);       // token 1, feature 0
  EXPECT_EQ(at(0, 0, 1), 1.0f);        // token 0, feature k·4 + dy·2 + dx = 1
  EXPECT_EQ(at(0, 1, 0), 2.0f);        // dy = 1
  EXPECT_EQ(at(3, 2, 0), 2 * 64 + 12.0f);  // token 2, channel 3
}

TEST(FluxSampler, PositionIdsOfTextAndPatches) {
  RopeTables t = build_flux_position_tables(512, 32, 32);
  // 1536 is 512 text tokens plus 32 · 32 patches; 64 is 8 + 28 + 28 columns for the three axes.
  ASSERT_EQ(t.first.shape(), (ar::Shape{1, 1, 1536, 64}));
  const auto c = host(t.first), s = host(t.second);
  // Entry 512 + 33 is (0, 1, 1): columns 8 ... 35 follow the row, 36 ... 63 the column.
  const size_t row = (512 + 33) * 64;
  // Column 0 belongs to the first axis, which stays at position 0 for patches too, so its cosine
  // is 1.
  EXPECT_EQ(c[row + 0], 1.0f);
  EXPECT_FLOAT_EQ(c[row + 8], std::cos(1.0f));
  EXPECT_FLOAT_EQ(s[row + 36], std::sin(1.0f));
  for (int k = 0; k < 64; ++k) EXPECT_EQ(s[100 * 64 + k], 0.0f);  // a text token
}

TEST(FluxPixels, ValuesAreClampedTruncatedAndNanIsZero) {
  // One value per case: truncation, below the range, above it, NaN, a fraction under 1, and an
  // ordinary value.
  const std::vector<float> v = {254.9f, -3.0f, 300.0f, NAN, 0.99f, 17.5f};
  EXPECT_EQ(flux_pixels_u8(v, 1, 2), (std::vector<uint8_t>{254, 0, 255, 0, 0, 17}));
  // A buffer shorter than the image gives zeros past its end.
  EXPECT_EQ(flux_pixels_u8({9.0f}, 1, 1), (std::vector<uint8_t>{9, 0, 0}));
}

TEST(FluxLayers, RopeTablesAndRotation) {
  auto [c0, s0] = build_flux_rope({0.0f}, 16);
  ASSERT_EQ(c0.shape(), (ar::Shape{1, 1, 8}));
  // Width 16 gives 8 angles, and position 0 leaves them all at 0.
  EXPECT_EQ(host(c0), std::vector<float>(8, 1.0f));
  EXPECT_EQ(host(s0), std::vector<float>(8, 0.0f));
  auto [c1, s1] = build_flux_rope({1.0f}, 16);
  EXPECT_FLOAT_EQ(host(c1)[0], std::cos(1.0f));  // ω_0 = 1
  // Identity tables give the input back in float32; a quarter turn maps (a, b) to (-b, a).
  ar::Array x = ar::astype(ar::reshape(ar::arange(1, 5, 1), {1, 1, 1, 4}), ar::Dtype::bfloat16);
  // Four values form two pairs, so each table needs just two entries. The bfloat16 input checks
  // that the result is widened.
  ar::Array same = apply_flux_rope(x, {ar::ones({1, 1, 2}), ar::zeros({1, 1, 2})});
  EXPECT_EQ(same.dtype(), ar::Dtype::float32);
  EXPECT_EQ(host(same), (std::vector<float>{1, 2, 3, 4}));
  const float h = std::numbers::pi_v<float> / 2;
  ar::Array turned = apply_flux_rope(x, {ar::cos(ar::full({1, 1, 2}, h)), ar::sin(ar::full({1, 1, 2}, h))});
  const auto t = host(turned);
  // The pairs are neighbours: (1, 2) becomes (-2, 1) and (3, 4) becomes (-4, 3). A tolerance is
  // needed because the cosine of a float quarter turn is not exactly 0.
  const float want[] = {-2, 1, -4, 3};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(t[i], want[i], 1e-6) << i;
}

TEST(FluxLayers, NormalisationsComputeInFloat32AndKeepTheType) {
  ar::Array bf = ar::astype(ar::reshape(ar::arange(0, 8, 1), {2, 4}), ar::Dtype::bfloat16);
  // The layer norm returns the type it was given, unlike the rotary step, which returns float32.
  EXPECT_EQ(flux_layer_norm(bf).dtype(), ar::Dtype::bfloat16);
  ar::Array f = ar::reshape(ar::arange(0, 8, 1), {2, 4});
  EXPECT_EQ(flux_layer_norm(f).dtype(), ar::Dtype::float32);
  const auto y = host(flux_layer_norm(f));
  // Subtracting the mean makes each row sum to about 0.
  EXPECT_NEAR(y[0] + y[1] + y[2] + y[3], 0.0f, 1e-5);
  // A row of threes has root mean square 3, so it normalises to 1 and the weight scales it to 2.
  const auto r = host(flux_rms_norm(ar::full({4}, 2.0f), ar::full({1, 4}, 3.0f)));
  EXPECT_NEAR(r[0], 2.0f, 1e-5);
}

TEST(FluxLayers, GroupNormOfAConstantGroupGivesItsBias) {
  // 64 channels in 32 groups of 2; every value of group 0 the same everywhere.
  std::vector<float> v(2 * 2 * 64);
  // Channels 0 and 1 form group 0 and are constant; the others vary, which gives the last check
  // something to differ on.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 64) < 2 ? 5.0f : static_cast<float>(i % 7);
  FluxGroupNorm g{ar::full({64}, 3.0f), ar::full({64}, 0.25f), 32, 1e-6f};
  const auto y = host(flux_group_norm(g, ar::Array::from_vector(v, {1, 2, 2, 64})));
  // In a constant group each value minus the mean is 0, so the scale of 3 has no effect and the
  // bias of 0.25 remains. Epsilon keeps the zero variance from giving 0 / 0.
  EXPECT_EQ(y[0], 0.25f);
  // Index 65 is channel 1 of the second pixel, so the other channel of group 0 is covered at
  // another place.
  EXPECT_EQ(y[65], 0.25f);
  EXPECT_NE(y[2], 0.25f);
}

TEST(FluxLayers, ModulationSplitsIntoEqualChunksInOrder) {
  FluxModulation m;
  m.chunks = 6;
  m.linear.weight = ar::reshape(ar::arange(0, 6 * 3 * 2, 1), {18, 2});
  const auto chunks = flux_modulation(m, ar::ones({1, 2}));
  ASSERT_EQ(chunks.size(), 6u);
  for (const auto& c : chunks) EXPECT_EQ(c.shape(), (ar::Shape{1, 3}));
  const float silu1 = 1.0f / (1.0f + std::exp(-1.0f));
  // Element 2 of chunk 5 is output row 5 · 3 + 2 = 17, whose weights are 34 and 35. Both inputs
  // are 1 and pass through SiLU first, hence the common factor.
  EXPECT_NEAR(host(chunks[5])[2], (34 + 35) * silu1, 1e-4);
}

TEST(FluxLayers, TheTwoGeluFormsDifferSlightly) {
  ar::Array x = ar::reshape(ar::arange(-3, 3, 0.5), {1, 12});
  FluxFeedForward ff;
  // With all weights 1, each hidden unit receives the sum of the inputs, -3, a point where the two
  // GELU forms differ. The outputs therefore show which form the selector chose.
  ff.linear1.weight = ar::reshape(ar::ones({12 * 12}), {12, 12});
  ff.linear2.weight = ar::reshape(ar::ones({12 * 12}), {12, 12});
  const auto exact = host(flux_gelu_exact(x)), tanh = host(flux_gelu_tanh(x));
  float worst = 0;
  for (size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::abs(exact[i] - tanh[i]));
  // The bounds work both ways: above 0 shows that the two functions are not the same one, and
  // below 0.01 that they approximate the same curve.
  EXPECT_GT(worst, 0.0f);
  EXPECT_LT(worst, 1e-2f);
  ff.gelu = 1;
  const auto a = host(flux_feed_forward(ff, x));
  ff.gelu = 0;
  const auto b = host(flux_feed_forward(ff, x));
  EXPECT_NE(a, b);
}

}  // namespace
