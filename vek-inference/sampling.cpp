// The token sampler: greedy choice, softmax at a temperature, the top-p nucleus and the draw.
// The nucleus is the prefix of the probabilities sorted largest first (ties by index) whose
// running f32 sum first exceeds top_p. Only the values that can belong to it are sorted: those
// at least (1 − top_p) / 2n, since all smaller ones together hold less than (1 − top_p) / 2 of
// the mass; every value left out is smaller than every value kept, so the sorted prefix is the
// one a sort of everything gives (and when it falls short, everything is sorted).
#include "vek-inference/sampling.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

// One rounding per operation on every instruction set, so all builds sample alike.
#pragma STDC FP_CONTRACT OFF

namespace vek::inference {

namespace detail {

float softmax_exp(float x) {
  // e^x = 2^k e^r with k = round(x / ln 2), |r| <= ln 2 / 2; a degree-6 polynomial for e^r.
  // Plain arithmetic, so the softmax loop vectorises. Values below e^-87.3 (the smallest normal
  // float) give 0: such a token can never be drawn.
  constexpr float kLog2e = 1.44269504f, kLn2Hi = 0.693145751953125f, kLn2Lo = 1.42860682030941723e-6f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float xc = std::max(x, -88.0f);  // a NaN stays NaN
  const float k = (xc * kLog2e + kRound) - kRound;
  const float r = (xc - k * kLn2Hi) - k * kLn2Lo;
  float p = 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const float k_int = k == k ? k : 0.0f;  // a NaN's exponent is any: p is NaN already
  const float scale = std::bit_cast<float>(static_cast<uint32_t>(static_cast<int32_t>(k_int) + 127) << 23);
  return x < -87.3f ? 0.0f : p * scale;
}

}  // namespace detail

namespace {

// Per-thread working memory, kept between tokens.
struct Scratch {
  std::vector<float> probs;
  std::vector<uint32_t> candidates, sorted, spare;
  std::vector<uint32_t> keys, spare_keys;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

uint32_t next_random() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

uint32_t greedy(std::span<const float> logits) {
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i) {
    if (!(logits[best] > logits[i])) best = i;
  }
  return static_cast<uint32_t>(best);
}

// The unnormalised exp((logit − max) / T), NaN logits left out of the maximum; their sum.
// Built for wide vectors too, chosen once by the CPU's features; every build gives the same
// values, as no multiply-add is fused in this file.
__attribute__((target_clones("avx512f", "avx2", "default"))) float exponentials(std::span<const float> logits, float t, std::vector<float>& p) {
  // Sixteen running maxima, so the scan vectorises; a NaN never replaces a number.
  const size_t n = logits.size();
  std::array<float, 16> top;
  top.fill(-std::numeric_limits<float>::infinity());
  size_t at = 0;
  for (; at + 16 <= n; at += 16) {
    for (size_t j = 0; j < 16; ++j) top[j] = logits[at + j] > top[j] ? logits[at + j] : top[j];
  }
  for (; at < n; ++at) top[0] = logits[at] > top[0] ? logits[at] : top[0];
  float m = top[0];
  for (float x : top) m = x > m ? x : m;
  p.resize(n);
  const float* in = logits.data();
  float* out = p.data();
  for (size_t i = 0; i < n; ++i) out[i] = detail::softmax_exp((in[i] - m) / t);
  std::array<float, 16> acc{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) acc[j] += out[i + j];
  }
  for (; i < n; ++i) acc[0] += out[i];
  float sum = 0;
  for (float a : acc) sum += a;
  return sum;
}

// Largest first, equal values in increasing index order.
struct Before {
  const float* p;
  bool operator()(uint32_t a, uint32_t b) const { return p[a] > p[b] || (!(p[b] > p[a]) && a < b); }
};

// `ids` (increasing index order) sorted into `s.sorted` by probability, largest first, equal
// ones in index order: an LSD radix sort over the value bits for long lists.
void sort_candidates(const std::vector<uint32_t>& ids, const float* p, Scratch& s) {
  s.sorted.assign(ids.begin(), ids.end());
  if (ids.size() <= 1024) {
    std::sort(s.sorted.begin(), s.sorted.end(), Before{p});
    return;
  }
  const size_t n = ids.size();
  s.keys.resize(n);
  s.spare_keys.resize(n);
  s.spare.resize(n);
  // Non-negative floats order as their bits; inverted, increasing keys mean decreasing values.
  std::array<std::array<uint32_t, 2048>, 3> count{};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = ~std::bit_cast<uint32_t>(p[ids[i]]);
    s.keys[i] = k;
    ++count[0][k & 2047];
    ++count[1][(k >> 11) & 2047];
    ++count[2][k >> 22];
  }
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = 11 * pass;
    auto& c = count[pass];
    if (c[(s.keys[0] >> shift) & 2047] == n) continue;  // one digit for all: nothing moves
    uint32_t at = 0;
    for (auto& v : c) at += std::exchange(v, at);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t slot = c[(s.keys[i] >> shift) & 2047]++;
      s.spare_keys[slot] = s.keys[i];
      s.spare[slot] = s.sorted[i];
    }
    s.keys.swap(s.spare_keys);
    s.sorted.swap(s.spare);
  }
}

// The last member of the nucleus in sorted order, and the nucleus's f32 sum in that order.
struct Cut {
  bool found = false;
  uint32_t last = 0;
  float sum = 0;
};

Cut cut_of(const std::vector<uint32_t>& ids, const float* p, float top_p, Scratch& s) {
  sort_candidates(ids, p, s);
  float run = 0;
  for (uint32_t i : s.sorted) {
    run += p[i];
    if (run > top_p) return {true, i, run};
  }
  return {false, 0, run};
}

// The first of `order` (increasing indices) at which the running sum of p / scale reaches r;
// a token outside `keep` or of probability 0 is passed over and never returned.
template <class Indices, class Keep>
uint32_t draw(const float* p, const Indices& order, float scale, float r, Keep keep, uint32_t fallback) {
  float run = 0;
  uint32_t last = fallback;
  for (uint32_t i : order) {
    if (!keep(i)) continue;
    const float v = p[i] / scale;
    if (v == 0) continue;
    run += v;
    last = i;
    if (!(run < r)) return i;
  }
  return last;
}

struct AllIndices {
  uint32_t n;
  struct It {
    uint32_t i;
    uint32_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

}  // namespace

InferenceResult<uint32_t> sample_token_with(std::span<const float> logits, double temperature, double top_p,
                                            uint32_t random_bits) {
  if (logits.empty()) return inference_failed("empty logits");
  if (temperature <= 0) return greedy(logits);
  Scratch& s = scratch();
  const uint32_t n = static_cast<uint32_t>(logits.size());
  const float sum = exponentials(logits, static_cast<float>(temperature), s.probs);
  float* p = s.probs.data();
  const float r = static_cast<float>(random_bits >> 8) * 0x1p-24f;
  const auto all = [](uint32_t) { return true; };
  if (!(top_p < 1)) {
    for (uint32_t i = 0; i < n; ++i) p[i] /= sum;
    return draw(p, AllIndices{n}, 1.0f, r, all, n - 1);
  }
  const float tp = static_cast<float>(top_p);
  const float floor = static_cast<float>((1.0 - top_p) / 2.0 / n);
  for (uint32_t i = 0; i < n; ++i) p[i] /= sum;
  s.candidates.resize(n);
  uint32_t* cand = s.candidates.data();
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    cand[count] = i;
    count += p[i] >= floor ? 1 : 0;
  }
  s.candidates.resize(count);
  Cut cut = cut_of(s.candidates, p, tp, s);
  if (!cut.found && s.candidates.size() < n) {
    s.candidates.resize(n);
    for (uint32_t i = 0; i < n; ++i) s.candidates[i] = i;
    cut = cut_of(s.candidates, p, tp, s);
  }
  const float scale = cut.sum > 0 ? cut.sum : 1.0f;
  if (!cut.found) return draw(p, AllIndices{n}, scale, r, all, n - 1);
  // In the nucleus: larger than its last member, or equal to it and not after it.
  const float edge = p[cut.last];
  const auto kept = [&](uint32_t i) { return p[i] > edge || (p[i] == edge && i <= cut.last); };
  return draw(p, s.candidates, scale, r, kept, cut.last);
}

InferenceResult<uint32_t> sample_token(std::span<const float> logits, const records::GenerateParams& params) {
  if (logits.empty()) return inference_failed("empty logits");
  if (params.temperature <= 0) return greedy(logits);
  return sample_token_with(logits, params.temperature, params.top_p, next_random());
}

std::span<const uint32_t> prompt_window(std::span<const uint32_t> prompt, uint64_t context_length,
                                        uint64_t max_tokens) {
  const uint64_t keep = context_length - std::min(context_length / 4, max_tokens);
  if (prompt.size() <= keep) return prompt;
  return prompt.subspan(prompt.size() - keep);
}

}  // namespace vek::inference
