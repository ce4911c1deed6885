// The token sampler against its rules (greedy ties, the nucleus, the draw from one random value)
// and against a plain full-sort sampler on a real vocabulary size; the prompt window and the
// position limit.
#include "vek-inference/sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "vek-inference/detail/sampler_kernels.hpp"

namespace vek::inference {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The random value whose draw r is `r` (24 bits).
uint32_t bits_for(double r) { return static_cast<uint32_t>(r * 16777216.0) << 8; }

// Logits whose softmax at temperature 1 is `probs`.
std::vector<float> logits_of(std::initializer_list<double> probs) {
  std::vector<float> out;
  for (double p : probs) out.push_back(static_cast<float>(std::log(p)));
  return out;
}

TEST(SampleToken, Table) {
  struct Case {
    const char* what;
    std::vector<float> logits;
    double temperature, top_p;
    double r;
    uint32_t token;
  } cases[] = {
      {"greedy: the last of equal largest", {1, 3, 3, 2}, 0.0, 0.9, 0.5, 2},
      {"greedy: one logit", {5}, -1.0, 0.9, 0.5, 0},
      {"greedy: the scan moves past NaN", {1, kNaN, 0}, 0.0, 0.9, 0.5, 2},
      {"top_p 0.5 keeps only the first", logits_of({0.6, 0.3, 0.1}), 1.0, 0.5, 0.999, 0},
      // The running sum passes 0.85 at the second: two kept, renormalised to 2/3 and 1/3.
      {"top_p 0.85 keeps two: below 2/3", logits_of({0.6, 0.3, 0.1}), 1.0, 0.85, 0.66, 0},
      {"top_p 0.85 keeps two: above 2/3", logits_of({0.6, 0.3, 0.1}), 1.0, 0.85, 0.67, 1},
      {"top_p 0.85 never draws the third", logits_of({0.6, 0.3, 0.1}), 1.0, 0.85, 0.9999999, 1},
      // It passes 0.95 only at the third: all kept.
      {"top_p 0.95 keeps three", logits_of({0.6, 0.3, 0.1}), 1.0, 0.95, 0.9999999, 2},
      {"top_p 1 keeps all", logits_of({0.6, 0.3, 0.1}), 1.0, 1.0, 0.95, 2},
      {"top_p NaN keeps all", logits_of({0.6, 0.3, 0.1}), 1.0, std::nan(""), 0.95, 2},
      {"index order of the draw", logits_of({0.1, 0.3, 0.6}), 1.0, 1.0, 0.35, 1},
      {"r = 0 never draws a token outside the nucleus", {0, 10, 0}, 1.0, 0.5, 0.0, 1},
      {"r = 0 never draws an underflowed token", {-1000, 0, 0}, 0.7, 1.0, 0.0, 1},
      {"equal probabilities are kept in index order", {0, 0, 0, 0}, 1.0, 0.5, 0.9999, 2},
      {"NaN temperature samples", logits_of({0.6, 0.3, 0.1}), std::nan(""), 0.9, 0.5, 0},
  };
  for (const auto& c : cases) {
    auto got = sample_token_with(c.logits, c.temperature, c.top_p, bits_for(c.r));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.token) << c.what;
  }
}

TEST(SampleToken, EmptyLogitsFailAtEveryTemperature) {
  for (double t : {0.0, 0.7}) {
    records::GenerateParams p;
    p.temperature = t;
    auto got = sample_token({}, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "inference failed: empty logits");
  }
}

// The rules done the plain way: every probability sorted, every index scanned.
uint32_t reference_sample(const std::vector<float>& logits, float t, float top_p, uint32_t u) {
  const size_t n = logits.size();
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits) m = std::max(m, x);
  // The softmax as the sampler computes and sums it (sixteen running sums), so both see the
  // same values.
  std::vector<float> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = detail::softmax_exp((logits[i] - m) / t);
  float lanes[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) lanes[j] += p[i + j];
  }
  for (; i < n; ++i) lanes[0] += p[i];
  float total = 0;
  for (float a : lanes) total += a;
  for (float& v : p) v /= total;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return p[a] > p[b]; });
  float run = 0;
  size_t kept = n;
  for (size_t k = 0; k < n; ++k) {
    run += p[order[k]];
    if (run > top_p) {
      kept = k + 1;
      break;
    }
  }
  std::vector<float> q(n, 0.0f);
  for (size_t k = 0; k < kept; ++k) q[order[k]] = p[order[k]] / run;
  const float r = static_cast<float>(u >> 8) * 0x1p-24f;
  float acc = 0;
  uint32_t last = 0;
  for (i = 0; i < n; ++i) {
    if (q[i] == 0) continue;
    acc += q[i];
    last = static_cast<uint32_t>(i);
    if (!(acc < r)) return last;
  }
  return last;
}

TEST(SampleToken, FullVocabularyMatchesTheFullSort) {
  // Peaked like a model's, flat with a nucleus of most tokens, all equal (one bucket of
  // everything), and nuclei from one token to nearly all (where the bound finds no cut and
  // everything is sorted).
  std::mt19937 gen(7);
  struct Case {
    double spread, top_p;
  } cases[] = {{4.0, 0.9}, {0.5, 0.9}, {0.0, 0.9}, {1.0, 0.999}, {1.0, 0.01}, {1.0, -1.0}, {30.0, 0.5}};
  for (const auto& c : cases) {
    std::normal_distribution<float> d(0.0f, static_cast<float>(std::max(c.spread, 1e-9)));
    std::vector<float> logits(151936);
    for (float& x : logits) x = c.spread == 0 ? 0.0f : d(gen);
    if (c.spread != 0)
      for (int top = 0; top < 5; ++top) logits[gen() % logits.size()] += 12.0f;
    for (uint32_t u : {0u, 0x40000000u, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu, static_cast<uint32_t>(gen())}) {
      auto got = sample_token_with(logits, 0.7, c.top_p, u);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, reference_sample(logits, 0.7f, static_cast<float>(c.top_p), u))
          << "spread " << c.spread << " top_p " << c.top_p << " u " << u;
    }
  }
  // Small vocabularies, where every value above the lowest bound is sorted, ties among them.
  for (size_t n : {1, 17, 300, 5000}) {
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::vector<float> logits(n);
    for (float& x : logits) x = std::round(d(gen) * 8) / 8;
    for (double top_p : {0.5, 0.9, 0.999})
      for (uint32_t u : {0u, 0x80000000u, 0xFFFFFFFFu, static_cast<uint32_t>(gen())}) {
        auto got = sample_token_with(logits, 0.7, top_p, u);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, reference_sample(logits, 0.7f, static_cast<float>(top_p), u)) << n << " " << top_p << " " << u;
      }
  }
}

TEST(SampleToken, ShapesThatStressTheRunningSumMatchTheFullSort) {
  // Logits on a coarse grid (runs of equal probabilities, the cut inside one), uniform ones,
  // wide and narrow spreads, at several temperatures and top_p values: the running sum changes
  // binade often and meets values half-way between its units.
  std::mt19937 gen(23);
  struct Case {
    double spread, step, temperature, top_p;
  } cases[] = {{1.0, 0.25, 0.7, 0.9},  {1.0, 0.0625, 0.7, 0.6}, {2.0, 0.5, 1.3, 0.95},  {0.3, 0.0, 0.7, 0.9},
               {3.0, 0.0, 0.7, 0.99},  {1.0, 0.0, 2.0, 0.5},    {0.05, 0.0, 0.7, 0.9},  {1.0, 1.0, 0.7, 0.9}};
  for (const auto& c : cases) {
    std::normal_distribution<float> d(0.0f, static_cast<float>(c.spread));
    std::vector<float> logits(100000);
    for (float& x : logits) {
      x = d(gen);
      if (c.step > 0) x = static_cast<float>(std::round(x / c.step) * c.step);
    }
    for (int draw = 0; draw < 4; ++draw) {
      const auto u = static_cast<uint32_t>(gen());
      auto got = sample_token_with(logits, c.temperature, c.top_p, u);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, reference_sample(logits, static_cast<float>(c.temperature), static_cast<float>(c.top_p), u))
          << "spread " << c.spread << " step " << c.step << " t " << c.temperature << " top_p " << c.top_p;
    }
  }
}

// Every level this CPU runs, beside the portable one.
std::vector<detail::SamplerLevel> wide_levels() {
  std::vector<detail::SamplerLevel> out;
  for (auto level : {detail::SamplerLevel::avx2, detail::SamplerLevel::avx512})
    if (detail::runs(level)) out.push_back(level);
  return out;
}

constexpr auto kPortable = detail::SamplerLevel::portable;

TEST(SamplerKernels, PackingMatchesThePortableForm) {
  // Lengths around the vector steps, floors that keep none, some or all, and NaNs.
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(0.0f, 1e-4f);
  for (uint32_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 151936u}) {
    std::vector<float> p(n);
    for (float& v : p) v = u(gen);
    for (uint32_t i = 0; i < n; i += 7) p[i] = i % 2 ? kNaN : 0.0f;
    for (float sum : {1.0f, 0.37f, 683.3f})
      for (float floor : {1e-9f, 3e-5f, 9.99e-5f, 1.0f}) {
        // Some values a few steps either side of where value / sum meets the floor.
        for (uint32_t i = 3; i + 20 < n; i += 101) {
          const float at = floor * sum;
          p[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(at) + (i / 101) % 9 - 4);
        }
        std::vector<uint32_t> values(n + 1, 0), indices(n + 1, 0);
        const auto want = detail::pack_candidates(p.data(), n, sum, floor, values.data(), indices.data(), kPortable);
        for (uint32_t k = 0; k < want.kept; ++k) EXPECT_EQ(values[k], std::bit_cast<uint32_t>(p[indices[k]] / sum));
        for (auto level : wide_levels()) {
          std::vector<uint32_t> wide_values(n + 1, 0), wide_indices(n + 1, 0);
          const auto got =
              detail::pack_candidates(p.data(), n, sum, floor, wide_values.data(), wide_indices.data(), level);
          ASSERT_EQ(got.kept, want.kept) << n << " " << floor;
          EXPECT_EQ(got.high, want.high) << n << " " << floor;
          EXPECT_TRUE(std::equal(values.begin(), values.begin() + want.kept, wide_values.begin())) << n << " " << floor;
          EXPECT_TRUE(std::equal(indices.begin(), indices.begin() + want.kept, wide_indices.begin()))
              << n << " " << floor;
        }
      }
  }
}

TEST(SamplerKernels, SplitsAndUnitsMatchThePortableForms) {
  // Values within and above the binade, not normal, half-way between units (low bits 100…0),
  // and every length around the vector steps.
  std::mt19937 gen(13);
  std::vector<uint32_t> pool;
  for (int i = 0; i < 4000; ++i) {
    const uint32_t e = 100 + gen() % 30, m = gen() & 0x7FFFFF;
    pool.push_back(e << 23 | m);
    pool.push_back(e << 23 | (m & ~0xFFFu) | 0x800u);
  }
  pool.push_back(0x00000001u);
  pool.push_back(0x00400000u);
  for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 100u, 8001u}) {
    std::vector<uint32_t> v(pool.begin(), pool.begin() + std::min<size_t>(n, pool.size()));
    if (n > 2) v[n / 2] = pool[pool.size() - 1 - n % 2];
    // A sum of 0 (exponent 0) has no units: every value is off them.
    for (uint32_t exponent : {0u, 112u})
    for (uint32_t mid : {0u, 110u << 23, 115u << 23 | 12345u, 0xFFFFFFFFu}) {
      std::vector<uint32_t> want(n), got(n);
      const auto split = detail::split_values(v.data(), n, mid, exponent, want.data(), kPortable);
      const uint32_t upper = split.upper;
      // Each side's units are those of its values.
      const auto above = detail::in_units(want.data(), upper, exponent, kPortable);
      const auto rest = detail::in_units(want.data() + upper, n - upper, exponent, kPortable);
      EXPECT_EQ(split.above.total, above.total);
      EXPECT_EQ(split.above.exact, above.exact);
      EXPECT_EQ(split.rest.total, rest.total);
      EXPECT_EQ(split.rest.exact, rest.exact);
      std::sort(want.begin(), want.begin() + upper);
      std::sort(want.begin() + upper, want.end());
      EXPECT_TRUE(std::all_of(want.begin(), want.begin() + upper, [&](uint32_t x) { return x > mid; }));
      EXPECT_TRUE(std::none_of(want.begin() + upper, want.end(), [&](uint32_t x) { return x > mid; }));
      for (auto level : wide_levels()) {
        const auto wide = detail::split_values(v.data(), n, mid, exponent, got.data(), level);
        ASSERT_EQ(wide.upper, upper) << n << " " << mid;
        // A total counts only when exact.
        EXPECT_EQ(wide.above.exact, split.above.exact) << n << " " << mid;
        if (split.above.exact) EXPECT_EQ(wide.above.total, split.above.total) << n << " " << mid;
        EXPECT_EQ(wide.rest.exact, split.rest.exact) << n << " " << mid;
        if (split.rest.exact) EXPECT_EQ(wide.rest.total, split.rest.total) << n << " " << mid;
        std::sort(got.begin(), got.begin() + upper);
        std::sort(got.begin() + upper, got.end());
        EXPECT_EQ(got, want) << n << " " << mid;
      }
    }
    for (uint32_t exponent : {100u, 112u, 129u, 140u, 200u}) {
      const auto want = detail::in_units(v.data(), n, exponent, kPortable);
      for (auto level : wide_levels()) {
        const auto got = detail::in_units(v.data(), n, exponent, level);
        EXPECT_EQ(got.total, want.total) << n << " " << exponent;
        EXPECT_EQ(got.exact, want.exact) << n << " " << exponent;
      }
    }
  }
  // Values within the binade of a sum, a few of them half-way between its units: where the sum
  // in units is exact it is the f32 running sum in any order, largest first or as given.
  for (int round = 0; round < 200; ++round) {
    const float start = std::ldexp(1.0f + (gen() & 0xFFFF) / 65536.0f, -1 - static_cast<int>(gen() % 8));
    const uint32_t exponent = std::bit_cast<uint32_t>(start) >> 23;
    std::vector<uint32_t> v(1 + gen() % 40);
    for (uint32_t& x : v) {
      const uint32_t e = exponent - 12 + gen() % 13, low = (1u << (exponent - e)) - 1;
      uint32_t m = gen() & 0x7FFFFF;
      if (gen() % 8 == 0) m = (m & ~low) | ((low + 1) >> 1);
      x = e << 23 | m;
    }
    const auto want = detail::in_units(v.data(), static_cast<uint32_t>(v.size()), exponent, kPortable);
    for (auto level : wide_levels()) {
      const auto got = detail::in_units(v.data(), static_cast<uint32_t>(v.size()), exponent, level);
      EXPECT_EQ(got.total, want.total) << round;
      EXPECT_EQ(got.exact, want.exact) << round;
    }
    const float at_once = std::bit_cast<float>(std::bit_cast<uint32_t>(start) + static_cast<uint32_t>(want.total));
    if (!want.exact || std::bit_cast<uint32_t>(at_once) >> 23 != exponent) continue;
    float given = start;
    for (uint32_t x : v) given += std::bit_cast<float>(x);
    std::sort(v.begin(), v.end(), std::greater<>());
    float largest_first = start;
    for (uint32_t x : v) largest_first += std::bit_cast<float>(x);
    EXPECT_EQ(given, at_once) << round;
    EXPECT_EQ(largest_first, at_once) << round;
  }
}

TEST(SamplerKernels, DrawMatchesThePortableForm) {
  // Candidates of a flat softmax with an edge value repeated, edges that keep most or few, and
  // draws from the first member to past the end.
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> u(1e-6f, 3e-5f);
  for (uint32_t n : {1u, 8u, 17u, 1000u, 40000u}) {
    std::vector<uint32_t> values(n), indices(n);
    for (uint32_t k = 0; k < n; ++k) {
      values[k] = std::bit_cast<uint32_t>(k % 5 == 0 ? 2e-5f : u(gen));
      indices[k] = 3 * k + 1;
    }
    float mass = 0;
    for (uint32_t x : values) mass += std::bit_cast<float>(x);
    for (float edge : {1e-6f, 2e-5f, 2.9e-5f}) {
      for (uint32_t edge_count : {0u, 1u, n / 10}) {
        for (float r : {0.0f, 0.3f, 0.9999f, 1.0f}) {
          const uint32_t want =
              detail::draw_nucleus(values.data(), indices.data(), n, edge, edge_count, mass, r, kPortable);
          for (auto level : wide_levels())
            EXPECT_EQ(detail::draw_nucleus(values.data(), indices.data(), n, edge, edge_count, mass, r, level), want)
                << n << " " << edge << " " << edge_count << " " << r;
        }
      }
    }
  }
}

TEST(SoftmaxExp, CloseToTheLibraryExp) {
  for (float x = -87.0f; x <= 0.0f; x += 0.0137f) {
    const float want = std::exp(x);
    EXPECT_NEAR(detail::softmax_exp(x), want, want * 4e-7f) << x;
  }
  EXPECT_EQ(detail::softmax_exp(0.0f), 1.0f);
  EXPECT_EQ(detail::softmax_exp(-1000.0f), 0.0f);
  EXPECT_TRUE(std::isnan(detail::softmax_exp(kNaN)));
}

TEST(PromptWindow, KeepsTheTailWithinContextLessTheReserve) {
  std::vector<uint32_t> prompt(40000);
  std::iota(prompt.begin(), prompt.end(), 0u);
  struct Case {
    size_t length;
    uint64_t context, max_tokens;
    size_t kept;
  } cases[] = {{40000, 32768, 4096, 28672}, {40000, 32768, 100000, 24576}, {100, 32768, 4096, 100},
               {40000, 16, 100, 12},        {40000, 16, 0, 16},            {40000, 0, 5, 0}};
  for (const auto& c : cases) {
    auto w = prompt_window(std::span(prompt).first(c.length), c.context, c.max_tokens);
    EXPECT_EQ(w.size(), c.kept) << c.context << " " << c.max_tokens;
    if (!w.empty()) EXPECT_EQ(w.back(), c.length - 1);
  }
  EXPECT_TRUE(position_fits(12, 4, 16));
  EXPECT_FALSE(position_fits(12, 5, 16));
  EXPECT_FALSE(position_fits(0, 1, 0));
}

}  // namespace
}  // namespace vek::inference
