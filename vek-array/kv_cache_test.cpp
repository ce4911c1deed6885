// The key-value cache and a step's attention over it: appends keep every array handed out, and
// steps of every kind (prompts, single positions and chunks, in the cache's room or not, over
// short and long caches) give the attention of the whole sequence, at every instruction-set
// level.
#include "vek-array/kv_cache.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vek-array/cpu/testing/levels.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/testing/cases.hpp"

namespace vek::array {
namespace {

std::vector<float> host(const Array& a) { return *astype(contiguous(a), Dtype::float32).to_vector<float>(); }

// n positions of two heads of two values, counting up from base.
Array positions(float base, int64_t n) {
  std::vector<float> v(static_cast<size_t>(2 * n * 2));
  for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i);
  return Array::from_vector(v, {1, 2, n, 2});
}

// Appending writes new positions only; arrays handed out earlier keep their values, also when
// the cache is set back to an older, shorter state.
TEST(KvCache, AppendsKeepEveryEarlierArray) {
  KvCache cache;
  auto step = [&](float base, int64_t n) { return cache.append(positions(base, n), positions(base, n)); };
  auto [k3, v3] = step(0, 3);
  auto first = host(k3);
  auto [k4, v4] = step(100, 1);
  EXPECT_EQ(k4.shape(), (Shape{1, 2, 4, 2}));
  EXPECT_EQ(host(k4), (std::vector<float>{0, 1, 2, 3, 4, 5, 100, 101, 6, 7, 8, 9, 10, 11, 102, 103}));
  EXPECT_EQ(host(k3), first);
  auto four = host(k4);
  cache.assign(k3, v3);  // back to three positions: the fourth must not be overwritten in k4
  auto [k4b, v4b] = step(200, 1);
  EXPECT_EQ(host(k4), four);
  EXPECT_EQ(host(k4b)[6], 200.0f);
  for (int i = 0; i < 300; ++i) step(1000 + i, 1);  // past the spare room
  EXPECT_EQ(cache.positions(), 304);
  EXPECT_EQ(host(*cache.keys())[6], 200.0f);
  EXPECT_EQ(host(k4), four);
  cache.clear();
  EXPECT_EQ(cache.positions(), 0);
  EXPECT_FALSE(cache.keys().has_value());
}

// Two copies of one cache share its storage, and neither writes under the other's arrays; an
// append that fails leaves the cache as it was.
TEST(KvCache, CopiesAndFailedAppendsKeepEveryArray) {
  KvCache a;
  a.append(positions(0, 3), positions(0, 3));
  KvCache b = a;
  auto [ka, va] = a.append(positions(100, 1), positions(100, 1));
  auto [kb, vb] = b.append(positions(200, 1), positions(200, 1));
  EXPECT_EQ(host(ka)[6], 100.0f);
  EXPECT_EQ(host(kb)[6], 200.0f);
  EXPECT_EQ(host(*a.values())[6], 100.0f);

  const auto before = host(*a.keys());
  struct Case {
    Array keys, values;
    std::string error;
  } cases[] = {
      {astype(positions(0, 1), Dtype::float16), positions(0, 1),
       "[kv_cache] cannot append float16 (1, 2, 1, 2) to a cache of float32 (1, 2, 4, 2)"},
      {positions(0, 1), ones({1, 3, 1, 2}),
       "[kv_cache] cannot append float32 (1, 3, 1, 2) to a cache of float32 (1, 2, 4, 2)"},
      {positions(0, 1), ones({2, 2}), "[kv_cache] keys and values must be [B, heads, n, head_dim]"},
  };
  for (const auto& c : cases) {
    auto [k, v] = a.append(c.keys, c.values);
    ASSERT_FALSE(k.ok() && v.ok());
    EXPECT_EQ((k.ok() ? v : k).error().message, c.error);
    EXPECT_EQ(a.positions(), 4);
    EXPECT_EQ(host(*a.keys()), before);
  }
  auto [k5, v5] = a.append(positions(300, 1), positions(300, 1));
  EXPECT_EQ(host(k5)[8], 300.0f);
  EXPECT_EQ(host(ka)[6], 100.0f);
}

// softmax(q k^T * scale) v with query row i of L seeing keys up to i + S - L, by the plain
// operations over the key-value heads repeated for each query head.
Array plain_attention(const Array& q, const Array& k, const Array& v, float scale) {
  const int64_t L = q.dim(2), S = k.dim(2), rep = q.dim(1) / k.dim(1);
  Array rows = reshape(arange(0, static_cast<double>(L), 1), {L, 1}) + Array(static_cast<float>(S - L));
  Array keys = reshape(arange(0, static_cast<double>(S), 1), {1, S});
  Array hidden = where(greater(keys, rows), Array(-INFINITY), Array(0.0f));
  return matmul(softmax(matmul(q, swapaxes(repeat(k, rep, 1), -1, -2)) * Array(scale) + hidden), repeat(v, rep, 1));
}

class CachedAttentionLevels : public ::testing::TestWithParam<cpu::Isa> {};

// Each run of steps against the attention of the whole sequence at once, by the plain
// products, norms, rotary embedding and attention: a long prompt and a chunk of more than a decode step's
// rows after it (the blocked causal attention), single positions and chunks over a short cache
// with room (attention within the product), over a cache without room (set from plain
// arrays) and over a cache longer than one decode block.
TEST_P(CachedAttentionLevels, StepsGiveTheAttentionOfTheWholeSequence) {
  VEK_AT_LEVEL(GetParam());
  constexpr int64_t H = 4, KV = 2, D = 16;
  const QLinear q = testing::random_qlinear(H * D, 128, Dtype::float32, 1);
  const QLinear k = testing::random_qlinear(KV * D, 128, Dtype::float32, 2);
  const QLinear v = testing::random_qlinear(KV * D, 128, Dtype::float32, 3);
  const std::vector<const QLinear*> layers{&q, &k, &v};
  const ProductGroup qkv(layers, KV), plain(layers);
  const Array k_norm = random::uniform({D}, 0.5f, 1.5f, Dtype::float32, random::key(4));
  const HeadSteps queries{.head_dim = D, .normalise = true, .eps = 1e-6f, .rope_dims = D, .base = 10000.0f};
  HeadSteps keys = queries;
  keys.norm_weight = &k_norm;
  const CachedAttention layer{.qkv = &qkv, .next = nullptr, .heads = H, .kv_heads = KV, .head_dim = D,
                              .queries = queries, .keys = keys, .scale = 0.25f};
  struct Run {
    std::vector<int64_t> steps;
    int64_t reassign_after = -1;  // the cache set from plain copies after this step
  };
  for (const Run& run : {Run{{20, 1, 3, 1, 17, 2}, 2}, Run{{300, 1, 3}, -1}, Run{{5, 2, 1}, 0}}) {
    SCOPED_TRACE(fmt::format("steps {}", fmt::join(run.steps, ", ")));
    int64_t total = 0;
    for (int64_t n : run.steps) total += n;
    const Array x = random::normal({1, total, 128}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(total)));
    KvCache cache;
    Array all_k, all_v;
    int64_t at = 0;
    for (size_t s = 0; s < run.steps.size(); ++s) {
      const int64_t n = run.steps[s];
      SCOPED_TRACE(fmt::format("{} positions at {}", n, at));
      const Array xs = slice_axis(x, 1, at, at + n);
      Array got = attend_with_cache(layer, cache, xs, at);
      ASSERT_TRUE(got.ok()) << got.error().message;
      HeadSteps qs = queries, ks = keys;
      qs.offset = ks.offset = at;
      const HeadSteps* steps[] = {&qs, &ks, nullptr};
      auto y = plain.forward(xs, steps);
      auto heads = [&](const Array& t, int64_t h) { return transpose(reshape(t, {1, n, h, D}), {0, 2, 1, 3}); };
      all_k = at == 0 ? heads(y[1], KV) : concatenate({all_k, heads(y[1], KV)}, 2);
      all_v = at == 0 ? heads(y[2], KV) : concatenate({all_v, heads(y[2], KV)}, 2);
      Array want = plain_attention(heads(y[0], H), all_k, all_v, 0.25f);
      ASSERT_EQ(got.shape(), want.shape());
      const auto g = host(got), w = host(want);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], 2e-5f) << i;
      at += n;
      EXPECT_EQ(cache.positions(), at);
      EXPECT_EQ(host(*cache.keys()), host(all_k));
      EXPECT_EQ(host(*cache.values()), host(all_v));
      if (static_cast<int64_t>(s) == run.reassign_after) {
        cache.assign(contiguous(all_k + Array(0.0f)), contiguous(all_v + Array(0.0f)));
      }
    }
    // More than one position must follow the cache; the refusal leaves it as it was.
    Array wrong = attend_with_cache(layer, cache, slice_axis(x, 1, 0, 2), at - 1);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message,
              fmt::format("[attention] 2 new positions at {} do not follow the {} cached ones", at - 1, at));
    EXPECT_EQ(cache.positions(), at);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, CachedAttentionLevels, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return cpu::testing::level_name(info.param); });

}  // namespace
}  // namespace vek::array
