// The LTX layer kit on small hand-made arrays: the timestep embedding, modulation chunks and
// their refusals, the rotary rotation, the attention gate, the dense layer and the loaders.
#include "vek-models/ltx/detail/ltx_layers.hpp"
#include "vek-models/common/testing/reference.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"

namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::host;

// Fills the shape with sin(i·step + 0.3): repeatable values that differ between neighbours, so
// reading a wrong row or column shows up in the comparison. Different steps keep two inputs of one
// test from being equal, though element 0 is sin 0.3 for any step.
ar::Array counting(ar::Shape shape, float step = 0.1f) {
  std::vector<float> v(static_cast<size_t>(ar::shape_size(shape)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * step + 0.3f);
  return ar::Array::from_vector(std::move(v), std::move(shape));
}

// ASSERT_EQ leaves this helper on a size mismatch, before the loop could index past the shorter
// vector, but the calling test carries on. A tolerance of 0 demands equal values.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

TEST(LtxLayers, TimestepEmbeddingOfZeroIsOnesThenZerosAndOfOneIsTheFrequencies) {
  // Two timesteps give two rows of 256, flattened here to 512 floats: e[0..255] belongs to
  // timestep 0 and e[256..511] to timestep 1. Within a row the 128 cosines come before the 128
  // sines.
  std::vector<float> e = host(ltx_timestep_embedding(ar::Array::from_vector(std::vector<float>{0.0f, 1.0f})));
  ASSERT_EQ(e.size(), 512u);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(e[i], 1.0f);
    EXPECT_EQ(e[128 + i], 0.0f);
    // At timestep 1 the angle is the frequency itself, 10000^(-i/128): 1 at i = 0, 0.01 at i = 64.
    const double f = std::pow(10000.0, -i / 128.0);
    EXPECT_NEAR(e[256 + i], std::cos(f), 1e-6);
    EXPECT_NEAR(e[384 + i], std::sin(f), 1e-6);
  }
  // The embedding adds a last axis and keeps the ones before it, so a grid of per-token timesteps
  // works as well as a plain list.
  EXPECT_EQ(ltx_timestep_embedding(ar::zeros({2, 5})).shape(), (ar::Shape{2, 5, 256}));
}

TEST(LtxLayers, AdaChunkPicksOneModulationVectorPerSampleOrPerToken) {
  const int64_t C = 4;
  const ar::Array table = counting({9, C}, 0.7f);
  const ar::Array per_sample = counting({2, 9 * C});
  // The 36 parameters of a sample are nine runs of C = 4. Chunk 3 of sample b therefore starts at
  // b·36 + 12, and row 3 of the table, starting at 12, is added to it. The token axis of length 1
  // in the result lets one vector serve a whole sequence.
  ar::Array one = ada_chunk(table, per_sample, 3, 9);
  ASSERT_EQ(one.shape(), (ar::Shape{2, 1, C}));
  std::vector<float> t = host(table), p = host(per_sample), got = host(one);
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t c = 0; c < C; ++c) EXPECT_FLOAT_EQ(got[b * C + c], p[b * 9 * C + 3 * C + c] + t[3 * C + c]);

  // Per-token parameters equal to the per-sample ones repeated give the same vector per token.
  const ar::Array per_token = ar::broadcast_to(ar::reshape(per_sample, {2, 1, 9 * C}), {2, 5, 9 * C});
  ar::Array tokens = ada_chunk(table, ar::contiguous(per_token), 3, 9);
  ASSERT_EQ(tokens.shape(), (ar::Shape{2, 5, C}));
  std::vector<float> tk = host(tokens);
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t l = 0; l < 5; ++l)
      for (int64_t c = 0; c < C; ++c) EXPECT_FLOAT_EQ(tk[(b * 5 + l) * C + c], got[b * C + c]);

  // Four chunks of a five-row table: the fifth row is the gate's.
  EXPECT_EQ(ada_chunk(counting({5, C}), counting({1, 4 * C}), 3, 4).shape(), (ar::Shape{1, 1, C}));
}

// Both shapes hold 36 = 9·4 values, so the rank alone is what gets refused. The failure travels
// inside the returned array and is read through ok() and error().
TEST(LtxLayers, AdaChunkRefusesParametersOfOtherRanks) {
  for (const ar::Shape& shape : {ar::Shape{36}, ar::Shape{1, 1, 1, 36}}) {
    ar::Array r = ada_chunk(counting({9, 4}), ar::zeros(shape), 0, 9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "ada_chunk: unsupported timestep embedding rank " + std::to_string(shape.size()));
  }
  // Here the parameters are acceptable and the table is flat, which has its own message.
  ar::Array r = ada_chunk(counting({36}), counting({1, 36}), 0, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ada_chunk: scale-shift table must have at least 2 dimensions, got 1");
}

// The last axis of width 4 is split into halves of 2, so the cosine and sine tables are half as
// wide as x. Their head axis of 1 broadcasts over the two heads.
TEST(LtxLayers, RopeRotatesTheTwoHalves) {
  const ar::Array x = counting({1, 2, 3, 4});
  const ar::Shape half{1, 1, 3, 2};
  // Cosine 1 and sine 0 is a rotation by nothing, which must return x bit for bit, hence the zero
  // tolerance.
  expect_near_all(host(apply_ltx_rope(x, ar::ones(half), ar::zeros(half))), host(x), 0);
  // cos 0, sin 1: [x1, x2] becomes [-x2, x1].
  std::vector<float> in = host(x), got = host(apply_ltx_rope(x, ar::zeros(half), ar::ones(half)));
  for (size_t row = 0; row < in.size() / 4; ++row) {
    const float* r = &in[row * 4];
    const float* g = &got[row * 4];
    EXPECT_EQ(g[0], -r[2]);
    EXPECT_EQ(g[1], -r[3]);
    EXPECT_EQ(g[2], r[0]);
    EXPECT_EQ(g[3], r[1]);
  }
}

TEST(LtxLayers, ModulationAndNorms) {
  const ar::Array x = counting({1, 3, 8});
  const ar::Array scale = counting({1, 1, 8}, 0.3f), shift = counting({1, 1, 8}, 0.5f);
  std::vector<float> xs = host(x), sc = host(scale), sh = host(shift);
  std::vector<float> mod = host(ltx_modulate(x, scale, shift)), rmod = host(ltx_rms_modulate(x, scale, shift));
  std::vector<float> rn = host(ltx_rms_norm(x)), w = host(ltx_rms_norm_weighted(x, scale));
  for (int64_t l = 0; l < 3; ++l) {
    double ms = 0;
    for (int64_t c = 0; c < 8; ++c) ms += xs[l * 8 + c] * xs[l * 8 + c];
    // The epsilon sits inside the square root, added to the mean of the squares and not to the
    // root.
    const double r = 1 / std::sqrt(ms / 8 + 1e-6);
    for (int64_t c = 0; c < 8; ++c) {
      const size_t i = l * 8 + c;
      EXPECT_NEAR(mod[i], xs[i] * (1 + sc[c]) + sh[c], 1e-6);
      EXPECT_NEAR(rn[i], xs[i] * r, 1e-5);
      // The weighted norm multiplies by the weight itself, while both modulations multiply by 1 +
      // scale. A zero scale thus leaves a modulated value alone but would zero a weighted one.
      EXPECT_NEAR(w[i], xs[i] * r * sc[c], 1e-5);
      EXPECT_NEAR(rmod[i], xs[i] * r * (1 + sc[c]) + sh[c], 1e-5);
    }
  }
}

// Builds a layer by setting the weight and, when given, the bias; the other fields of QLinear keep
// their defaults.
ar::QLinear dense(ar::Array w, std::optional<ar::Array> bias = std::nullopt) {
  ar::QLinear l;
  l.weight = std::move(w);
  l.bias = std::move(bias);
  return l;
}

// With zero gate logits the gate is exactly 1, so one head over one key returns its value
// projection, whatever the queries and rotations.
TEST(LtxLayers, AttentionWithZeroGateLogitsAndOneKeyReturnsTheValueProjection) {
  const int64_t C = 4, H = 2, Dh = 2;
  LtxAttention a;
  a.heads = H;
  a.head_dim = Dh;
  a.to_q = dense(counting({H * Dh, C}, 0.2f));
  a.to_k = dense(counting({H * Dh, C}, 0.4f));
  a.to_v = dense(counting({H * Dh, C}, 0.6f), counting({H * Dh}, 0.9f));
  // An identity output projection, so the result is the heads' values joined side by side and can
  // be compared directly with to_v.
  a.to_out = dense(ar::Array::from_vector(std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {4, 4}));
  a.to_gate_logits = dense(ar::zeros({H, C}));
  a.q_norm = {ar::ones({H * Dh}), 1e-6f};
  a.k_norm = {ar::ones({H * Dh}), 1e-6f};
  // One context token means the softmax runs over a single score and yields 1 whatever the query
  // and key are. All three query positions must then receive the same value vector.
  const ar::Array x = counting({1, 3, C}), context = counting({1, 1, C}, 0.8f);
  ar::Array out = ltx_cross_attention(a, x, context, std::nullopt, std::nullopt);
  ASSERT_EQ(out.shape(), (ar::Shape{1, 3, C}));
  std::vector<float> v = host(ar::qlinear_forward(a.to_v, context)), got = host(out);
  for (int64_t l = 0; l < 3; ++l)
    for (int64_t c = 0; c < C; ++c) EXPECT_NEAR(got[l * C + c], v[c], 1e-5);
}

TEST(LtxLayers, DenseLinearWithAndWithoutBias) {
  const ar::Array w = counting({3, 4}), x = counting({2, 5, 4}, 0.37f), b = counting({3}, 1.1f);
  ar::Array plain = dense_linear_forward(DenseLinear{w, std::nullopt}, x);
  ar::Array biased = dense_linear_forward(DenseLinear{w, b}, x);
  ASSERT_EQ(plain.shape(), (ar::Shape{2, 5, 3}));
  std::vector<float> ws = host(w), xs = host(x), bs = host(b), p = host(plain), q = host(biased);
  // The leading axes 2 and 5 are walked as ten rows. The weight is stored output by input, so
  // output o takes the dot product with ws[o·4 .. o·4 + 3].
  for (int64_t r = 0; r < 10; ++r)
    for (int64_t o = 0; o < 3; ++o) {
      double s = 0;
      for (int64_t i = 0; i < 4; ++i) s += xs[r * 4 + i] * ws[o * 4 + i];
      EXPECT_NEAR(p[r * 3 + o], s, 1e-5);
      EXPECT_NEAR(q[r * 3 + o], s + bs[o], 1e-5);
    }
}

TEST(LtxLayers, LoadersNameTheFirstMissingTensor) {
  // The map lacks both the key norm and the gate of "a". They surface one at a time: the norm
  // first, then, once it is added, the gate, whose message is worded differently.
  ar::WeightMap w{{"a.to_q.weight", ar::ones({4, 4})}, {"a.to_k.weight", ar::ones({4, 4})},
                  {"a.to_v.weight", ar::ones({4, 4})}, {"a.to_out.weight", ar::ones({4, 4})},
                  {"a.q_norm.weight", ar::ones({4})}, {"d.weight", ar::ones({2, 2})}};
  auto att = load_ltx_attention(w, "a", std::nullopt, 2, 2, 1e-6f);
  ASSERT_FALSE(att.has_value());
  EXPECT_EQ(att.error().message(), "missing tensor: a.k_norm.weight");
  w.emplace("a.k_norm.weight", ar::ones({4}));
  att = load_ltx_attention(w, "a", std::nullopt, 2, 2, 1e-6f);
  ASSERT_FALSE(att.has_value());
  EXPECT_EQ(att.error().message(), "missing a.to_gate_logits.weight");
  // A missing bias is accepted and leaves the field empty, whereas a missing weight, as for "e"
  // below, is an error.
  auto d = load_dense_linear(w, "d");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->bias.has_value());
  EXPECT_EQ(load_dense_linear(w, "e").error().message(), "missing tensor: e.weight");
  EXPECT_EQ(load_ltx_adaln_single(w, "m", std::nullopt).error().message(),
            "missing m.emb.timestep_embedder.linear1.weight");
}

}  // namespace
