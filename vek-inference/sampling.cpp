// The token sampler: greedy choice, softmax at a temperature, the top-p nucleus and the draw.
// The nucleus is the prefix of the probabilities sorted largest first (ties by index) whose
// running f32 sum first exceeds top_p; only the few buckets of largest values that can hold it
// are sorted, which gives the same prefix as sorting everything.
#include "vek-inference/sampling.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vek::inference {

namespace {

// Per-thread working memory, kept between tokens.
struct Scratch {
  std::vector<float> probs;
  std::vector<uint32_t> candidates, spare;
  std::vector<uint32_t> keys, spare_keys;
  std::vector<double> mass;
  std::vector<uint32_t> count;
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

// p[i] = exp((logit[i] − max) / T) / Σ, NaN logits left out of the maximum.
void softmax_into(std::span<const float> logits, float t, std::vector<float>& p) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits) {
    if (x > m) m = x;
  }
  p.resize(logits.size());
  std::array<float, 8> acc{};
  const size_t n = logits.size();
  for (size_t i = 0; i < n; ++i) {
    p[i] = std::exp((logits[i] - m) / t);
    acc[i % 8] += p[i];
  }
  float sum = 0;
  for (float a : acc) sum += a;
  for (float& v : p) v /= sum;
}

// Largest first, equal values in increasing index order.
struct Before {
  const float* p;
  bool operator()(uint32_t a, uint32_t b) const { return p[a] > p[b] || (!(p[b] > p[a]) && a < b); }
};

// Sorts `ids` (increasing index order on entry) by probability, largest first, keeping index
// order among equal ones: an LSD radix sort over the value bits for long lists.
void sort_candidates(std::vector<uint32_t>& ids, const float* p, Scratch& s) {
  if (ids.size() <= 2048) {
    std::sort(ids.begin(), ids.end(), Before{p});
    return;
  }
  const size_t n = ids.size();
  s.keys.resize(n);
  s.spare_keys.resize(n);
  s.spare.resize(n);
  // Non-negative floats order as their bits; inverted, increasing keys mean decreasing values.
  for (size_t i = 0; i < n; ++i) s.keys[i] = ~std::bit_cast<uint32_t>(p[ids[i]]);
  for (int shift = 0; shift < 32; shift += 11) {
    std::array<uint32_t, 2049> count{};
    for (size_t i = 0; i < n; ++i) ++count[((s.keys[i] >> shift) & 2047) + 1];
    for (size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = count[(s.keys[i] >> shift) & 2047]++;
      s.spare_keys[at] = s.keys[i];
      s.spare[at] = ids[i];
    }
    s.keys.swap(s.spare_keys);
    ids.swap(s.spare);
  }
}

// The nucleus: its indices in increasing index order in `Scratch::candidates` (unless every
// probability is kept) and its f32 sum in sorted order.
struct Nucleus {
  bool all = false;
  float sum = 0;
};

Nucleus nucleus(const std::vector<float>& p, float top_p, Scratch& s) {
  const size_t n = p.size();
  // Mass per bucket of the value's top bits (sign, exponent and three mantissa bits).
  constexpr int kShift = 20;
  constexpr size_t kBuckets = size_t{1} << (32 - kShift);
  std::vector<double>& mass = s.mass;
  std::vector<uint32_t>& count = s.count;
  mass.assign(kBuckets, 0.0);
  count.assign(kBuckets, 0);
  for (float v : p) {
    const uint32_t b = std::bit_cast<uint32_t>(v) >> kShift;
    mass[b] += v;
    ++count[b];
  }
  // The highest buckets whose exact mass passes top_p with room for the rounding of an f32 sum
  // over that many values; everything below them comes after all of them in sorted order.
  double total = 0;
  size_t taken = 0;
  size_t lowest = 0;  // the lowest bucket taken
  bool enough = false;
  for (size_t b = (size_t{0x7f800000} >> kShift); b-- > 0;) {
    if (count[b] == 0) continue;
    total += mass[b];
    taken += count[b];
    lowest = b;
    if (total > static_cast<double>(top_p) + 2.0 * std::ldexp(static_cast<double>(taken) + 1, -24)) {
      enough = true;
      break;
    }
  }
  std::vector<uint32_t>& ids = s.candidates;
  ids.clear();
  if (enough) {
    for (size_t i = 0; i < n; ++i) {
      if ((std::bit_cast<uint32_t>(p[i]) >> kShift) >= lowest) ids.push_back(static_cast<uint32_t>(i));
    }
  } else {
    for (size_t i = 0; i < n; ++i) ids.push_back(static_cast<uint32_t>(i));
  }
  sort_candidates(ids, p.data(), s);
  float run = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    run += p[ids[k]];
    if (run > top_p) {
      ids.resize(k + 1);
      std::sort(ids.begin(), ids.end());
      return {false, run};
    }
  }
  if (enough) {
    // The margin fell short (it cannot with finite values): sort everything.
    ids.resize(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
    sort_candidates(ids, p.data(), s);
    run = 0;
    for (size_t k = 0; k < n; ++k) {
      run += p[ids[k]];
      if (run > top_p) {
        ids.resize(k + 1);
        std::sort(ids.begin(), ids.end());
        return {false, run};
      }
    }
  }
  return {true, run};
}

// The first index whose running sum reaches r, over `order` (increasing indices) of `p`
// scaled by 1 / `scale`; a token of probability 0 is passed over and never returned.
template <class Indices>
uint32_t draw(const std::vector<float>& p, const Indices& order, float scale, bool scaled, float r) {
  float run = 0;
  uint32_t last = 0;
  bool any = false;
  for (uint32_t i : order) {
    const float v = scaled ? p[i] / scale : p[i];
    if (v == 0) continue;
    run += v;
    last = i;
    any = true;
    if (!(run < r)) return i;
  }
  return any ? last : static_cast<uint32_t>(p.size() - 1);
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
  softmax_into(logits, static_cast<float>(temperature), s.probs);
  const float r = static_cast<float>(random_bits >> 8) * 0x1p-24f;
  if (top_p < 1) {
    const Nucleus kept = nucleus(s.probs, static_cast<float>(top_p), s);
    if (!kept.all) return draw(s.probs, s.candidates, kept.sum, kept.sum > 0, r);
    return draw(s.probs, AllIndices{static_cast<uint32_t>(logits.size())}, kept.sum, kept.sum > 0, r);
  }
  return draw(s.probs, AllIndices{static_cast<uint32_t>(logits.size())}, 1.0f, false, r);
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
