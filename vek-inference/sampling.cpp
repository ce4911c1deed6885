// The token sampler: greedy choice, softmax at a temperature, the top-p nucleus and the draw.
// The nucleus is the prefix of the probabilities sorted largest first (ties by index) whose
// running f32 sum first exceeds top_p. Only the values that can belong to it are looked at: a
// few vectorised passes find a value below which the exact mass from the top has passed top_p
// by more than the f32 sum can be off, and the running sum over the values at least that is
// taken largest first without sorting them all (add_part below). Every value left out is
// smaller than every value kept, so the sums are the ones a sort of everything gives (and when
// the cut is not found above the bound, everything is sorted).
#include "vek-inference/sampling.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "vek-inference/detail/sampler_kernels.hpp"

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
  std::vector<uint32_t> values, indices, work;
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
  // Running maxima in four vectors' worth of lanes, so the scan vectorises without waiting on
  // itself; a NaN never replaces a number (and the maximum is the same in any grouping: only
  // the sign of a zero maximum can differ, which no difference below sees).
  const size_t n = logits.size();
  std::array<float, 64> top;
  top.fill(-std::numeric_limits<float>::infinity());
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    for (size_t j = 0; j < 64; ++j) top[j] = logits[at + j] > top[j] ? logits[at + j] : top[j];
  }
  for (; at < n; ++at) top[0] = logits[at] > top[0] ? logits[at] : top[0];
  float m = top[0];
  for (float x : top) m = x > m ? x : m;
  p.resize(n);
  const float* in = logits.data();
  float* out = p.data();
  // Summed in sixteen lanes, lane j taking every sixteenth from j, the rest into lane 0; a
  // block at a time, so the sum reads what the exponentials left in the cache.
  std::array<float, 16> acc{};
  constexpr size_t kBlock = 2048;
  size_t i = 0;
  for (; i + 16 <= n;) {
    const size_t end = std::min(n & ~size_t{15}, i + kBlock);
    for (size_t k = i; k < end; ++k) out[k] = detail::softmax_exp((in[k] - m) / t);
    for (; i < end; i += 16) {
      for (size_t j = 0; j < 16; ++j) acc[j] += out[i + j];
    }
  }
  for (; i < n; ++i) {
    out[i] = detail::softmax_exp((in[i] - m) / t);
    acc[0] += out[i];
  }
  float sum = 0;
  for (float a : acc) sum += a;
  return sum;
}

// Largest first, equal values in increasing index order.
struct Before {
  const float* p;
  bool operator()(uint32_t a, uint32_t b) const { return p[a] > p[b] || (!(p[b] > p[a]) && a < b); }
};

// `ids` sorted in place by probability, largest first, equal ones in index order (the input
// is in index order): an LSD radix sort over the value bits for long lists.
void sort_by_probability(std::span<uint32_t> ids, const float* p, Scratch& s) {
  const size_t n = ids.size();
  if (n <= 1024) {
    std::sort(ids.begin(), ids.end(), Before{p});
    return;
  }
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
  uint32_t* from = ids.data();
  uint32_t* to = s.spare.data();
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = 11 * pass;
    auto& c = count[pass];
    if (c[(s.keys[0] >> shift) & 2047] == n) continue;  // one digit for all: nothing moves
    uint32_t at = 0;
    for (auto& v : c) at += std::exchange(v, at);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t slot = c[(s.keys[i] >> shift) & 2047]++;
      s.spare_keys[slot] = s.keys[i];
      to[slot] = from[i];
    }
    s.keys.swap(s.spare_keys);
    std::swap(from, to);
  }
  if (from != ids.data()) std::copy(from, from + n, ids.data());
}

// The last member of the nucleus in sorted order, and the nucleus's f32 sum in that order.
struct Cut {
  bool found = false;
  uint32_t last = 0;
  float sum = 0;
};

// Adds `run` along `sorted` until it passes top_p.
bool add_until(std::span<const uint32_t> sorted, const float* p, float top_p, Cut& cut) {
  for (uint32_t i : sorted) {
    cut.sum += p[i];
    if (cut.sum > top_p) {
      cut = {true, i, cut.sum};
      return true;
    }
  }
  return false;
}

// How many values are at least each of three bounds, and their sums in running sums (the bound
// below needs no exact sum). A NaN is never at least a bound.
struct Above {
  uint32_t count;
  float mass;
};

__attribute__((target_clones("avx512f", "avx2", "default"))) std::array<Above, 3> above(const float* p, uint32_t n,
                                                                                      std::array<float, 3> at) {
  std::array<std::array<float, 16>, 3> acc{};
  std::array<std::array<uint32_t, 16>, 3> count{};
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (uint32_t b = 0; b < 3; ++b) {
      for (uint32_t j = 0; j < 16; ++j) {
        const bool in = p[i + j] >= at[b];
        acc[b][j] += in ? p[i + j] : 0.0f;
        count[b][j] += in ? 1 : 0;
      }
    }
  }
  std::array<Above, 3> out{};
  for (uint32_t b = 0; b < 3; ++b) {
    for (uint32_t k = i; k < n; ++k) {
      acc[b][0] += p[k] >= at[b] ? p[k] : 0.0f;
      count[b][0] += p[k] >= at[b] ? 1 : 0;
    }
    for (uint32_t j = 0; j < 16; ++j) {
      out[b].mass += acc[b][j];
      out[b].count += count[b][j];
    }
  }
  return out;
}

// The smallest probability that can be in the nucleus, or lower, looked for among the
// exponentials e (p = e / sum): a value at which the mass from the top passes top_p by more
// than an f32 running sum of n terms can be off (n · 2^-24 of the whole; as much again for the
// estimate itself), found by cutting the range of value bits in four a pass (non-negative
// floats order as their bits). `lowest` itself when no more than `few` values are at least it.
// A bound too low only costs time, as does one too high: a cut not found above it falls back
// to the full sort.
float nucleus_floor(const float* e, uint32_t n, float sum, double top_p, float lowest, uint32_t few) {
  const float want = static_cast<float>(top_p + 2.0 * static_cast<double>(n) * 0x1p-24 + 1e-6) * sum;
  uint32_t lo = std::bit_cast<uint32_t>(lowest * sum), hi = std::bit_cast<uint32_t>(1.0f);
  if (lo >= hi) return lowest;
  // The first pass looks at `lowest` itself and two thirds of the range; later ones at the
  // quarters. Within 2^22 steps of the value bits (half an octave), or down to a few values: a
  // closer bound saves less in the sum than its passes cost.
  for (bool first = true; first || hi - lo > (1u << 22); first = false) {
    std::array<uint32_t, 3> at;
    for (uint32_t k = 0; k < 3; ++k) at[k] = first ? lo + (hi - lo) / 3 * k : lo + (hi - lo) / 4 * (k + 1);
    const auto a = above(e, n, {std::bit_cast<float>(at[0]), std::bit_cast<float>(at[1]), std::bit_cast<float>(at[2])});
    if (first && (a[0].count <= few || !(a[0].mass > want))) return lowest;
    int k = 2;
    while (k >= 0 && !(a[k].mass > want)) --k;
    if (k < 2) hi = at[k + 1];
    if (k < 0) continue;
    lo = at[k];
    if (a[k].count <= few) break;
  }
  return std::max(lowest, std::bit_cast<float>(lo) / sum);
}

// The nucleus's running f32 sum over the candidate values, largest first, without sorting them
// all. While the sum lies in one binade [2^E, 2^(E+1)) it is a whole number of units u =
// 2^(E−23), and adding v rounds v alone to a whole number of units (unless v lies half-way
// between two, where the even sum wins): such adds commute. So a part of the values whose
// rounded total keeps the sum in its binade and at most top_p is added at once, as whole
// numbers; a part that cannot be is split by its value bits, larger half first, down to a few
// values, which are sorted and added one by one. The sums are those of a sort of everything.
struct NucleusSum {
  float top_p;
  float sum = 0;
  bool found = false;
  uint32_t edge = 0;        // the last member's value bits
  uint32_t edge_count = 0;  // members of that value (the first ones in index order)
};

// The sum with `units` of its last place added, or 0 when that leaves its binade or passes
// top_p.
float sum_plus(uint64_t units, const NucleusSum& st) {
  const uint32_t bits = std::bit_cast<uint32_t>(st.sum), exponent = bits >> 23;
  const uint64_t whole = ((bits & 0x7FFFFF) | 0x800000) + units;
  if (whole >= (1u << 24)) return 0;
  const float next = std::bit_cast<float>(exponent << 23 | static_cast<uint32_t>(whole - 0x800000));
  return next > st.top_p ? 0 : next;
}

bool fits(uint64_t units, const NucleusSum& st) { return sum_plus(units, st) > 0; }

// Adds all of a part at once when the rules above allow it, given the part in units of the
// sum's last place.
bool add_at_once(const detail::Units& u, NucleusSum& st) {
  const float next = u.exact ? sum_plus(u.total, st) : 0;
  if (!(next > 0)) return false;
  st.sum = next;
  return true;
}

void add_one_by_one(uint32_t* v, uint32_t n, bool equal, NucleusSum& st) {
  if (!equal) std::sort(v, v + n, std::greater<>());
  for (uint32_t k = 0; k < n; ++k) {
    st.sum += std::bit_cast<float>(v[k]);
    if (st.sum > st.top_p) {
      uint32_t first = k;
      while (first > 0 && v[first - 1] == v[k]) --first;
      st.found = true;
      st.edge = v[k];
      st.edge_count = k - first + 1;
      return;
    }
  }
}

// A part of the candidates: values v[0, n) with bits in [lo, hi], and their units at the sum
// exponent `exponent` (0: not known; a sum of 0 has nothing in units).
struct Part {
  uint32_t* v;
  uint32_t* spare;  // room for n
  uint32_t n, lo, hi;
  uint32_t exponent;
  detail::Units units;
  bool guessed = false;  // made by a split away from the middle
};

constexpr uint32_t kFewToSort = 48;

// Where to split a part that cannot be added at once, given about its `units` at the sum's
// exponent (0: not known): halfway through its value bits, unless the units tell where the
// trouble likely is, as if they were spread evenly over the bits. When the sum would leave its
// binade, the top part of three halves the room's share holds the crossing; when only top_p
// stops it (top_p in the sum's binade), the excess likely lies in twice its share from the
// bottom. Only the work depends on it.
uint32_t split_point(const Part& part, uint64_t units, const NucleusSum& st) {
  const uint32_t half = part.lo + (part.hi - part.lo) / 2;
  const uint32_t sum = std::bit_cast<uint32_t>(st.sum), top = std::bit_cast<uint32_t>(st.top_p);
  if (units == 0) return half;
  const double range = part.hi - part.lo, whole = static_cast<double>(units);
  const uint64_t binade_room = (1u << 24) - ((sum & 0x7FFFFF) | 0x800000);
  if (units >= binade_room) {
    const double share = std::clamp(1.5 * static_cast<double>(binade_room) / whole, 1.0 / 64, 0.5);
    return std::clamp(part.hi - static_cast<uint32_t>(range * share), part.lo, part.hi - 1);
  }
  if (sum >> 23 != top >> 23 || top < sum || units <= top - sum) return half;
  const double share = std::clamp(2.0 * static_cast<double>(units - (top - sum)) / whole, 1.0 / 64, 0.5);
  return std::min(part.lo + static_cast<uint32_t>(range * share), part.hi - 1);
}

// Adds the part's values largest first; v and spare are reordered. A split also gives each
// half in units at the sum's exponent then, which stays right for the larger half and for the
// smaller one unless the larger moved the sum to the next binade.
void add_part(const Part& part, NucleusSum& st) {
  if (part.n == 0) return;
  const uint32_t exponent = std::bit_cast<uint32_t>(st.sum) >> 23;
  detail::Units units = part.units;
  const bool known = part.exponent != 0 && part.exponent == exponent;
  if (known && add_at_once(units, st)) return;
  if (part.n <= kFewToSort || part.lo == part.hi) return add_one_by_one(part.v, part.n, part.lo == part.hi, st);
  // A part sure to pass the binade's end or top_p is split without a count (only the work
  // depends on it). Each value has about the units of the part's lowest bits or more, and at
  // least half its units at the exponent below, less one.
  uint64_t least = 0;
  if (exponent != 0) {
    const detail::Units lowest = detail::in_units(&part.lo, 1, exponent, detail::SamplerLevel::portable);
    least = part.n * lowest.total;
  }
  if (part.exponent != 0 && part.exponent < exponent) {
    const uint64_t halved = units.total >> std::min(exponent - part.exponent, 63u);
    least = std::max(least, halved - std::min<uint64_t>(part.n, halved));
  }
  const bool hopeless = exponent != 0 && !fits(least, st);
  const bool counted = known || (exponent != 0 && !hopeless);
  if (!known && counted) {
    units = detail::in_units(part.v, part.n, exponent, detail::sampler_level());
    if (add_at_once(units, st)) return;
  }
  // Units a binade or more down give about as many here, halved for each.
  const uint64_t about = counted ? units.total
                         : part.exponent != 0 && part.exponent < exponent
                             ? units.total >> std::min(exponent - part.exponent, 63u)
                             : 0;
  // A guess follows only a halving, so at most twice as many splits as halving alone.
  const uint32_t mid = part.guessed ? part.lo + (part.hi - part.lo) / 2 : split_point(part, about, st);
  const bool guessed = mid != part.lo + (part.hi - part.lo) / 2;
  const detail::Split split = detail::split_values(part.v, part.n, mid, exponent, part.spare, detail::sampler_level());
  add_part({part.spare, part.v, split.upper, mid + 1, part.hi, exponent, split.above, guessed}, st);
  if (st.found) return;
  const uint32_t u = split.upper;
  add_part({part.spare + u, part.v + u, part.n - u, part.lo, mid, exponent, split.rest, guessed}, st);
}

// The same over `values` left as they are, in `work` and `spare` (room for n each).
void add_all(const uint32_t* values, uint32_t* work, uint32_t* spare, uint32_t n, uint32_t lo, uint32_t hi,
             NucleusSum& st) {
  if (n <= kFewToSort || lo == hi) {
    std::copy(values, values + n, work);
    return add_part({work, spare, n, lo, hi, 0, {}}, st);
  }
  // The sum starts at 0: nothing is added at once before the largest value.
  const uint32_t mid = lo + (hi - lo) / 2;
  const detail::Split split = detail::split_values(values, n, mid, 0, work, detail::sampler_level());
  add_part({work, spare, split.upper, mid + 1, hi, 0, {}}, st);
  if (!st.found) add_part({work + split.upper, spare + split.upper, n - split.upper, lo, mid, 0, {}}, st);
}

Cut cut_of(const std::vector<uint32_t>& ids, const float* p, float top_p, Scratch& s) {
  s.sorted.assign(ids.begin(), ids.end());
  sort_by_probability(s.sorted, p, s);
  Cut cut;
  add_until(s.sorted, p, top_p, cut);
  return cut;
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
  const detail::SamplerLevel level = detail::sampler_level();
  // Everything below (1 − top_p) / 2n together holds less than (1 − top_p) / 2.
  const float lowest = static_cast<float>((1.0 - top_p) / 2.0 / n);
  // So few that sorting them all costs less than looking for a closer bound.
  constexpr uint32_t kFew = 32768;
  if (std::isfinite(sum) && lowest > 0) {
    // p holds the exponentials yet: the probabilities are made as they are packed.
    const float floor = nucleus_floor(p, n, sum, top_p, lowest, kFew);
    s.values.resize(n);
    s.indices.resize(n);
    const detail::Candidates c = detail::pack_candidates(p, n, sum, floor, s.values.data(), s.indices.data(), level);
    // The largest first, on copies: the candidates stay in index order for the draw.
    s.work.resize(c.kept);
    s.spare.resize(c.kept);
    NucleusSum st{tp};
    const uint32_t lo = std::bit_cast<uint32_t>(floor);
    add_all(s.values.data(), s.work.data(), s.spare.data(), c.kept, lo, c.high, st);
    if (st.found) {
      const float scale = st.sum > 0 ? st.sum : 1.0f;
      return detail::draw_nucleus(s.values.data(), s.indices.data(), c.kept, std::bit_cast<float>(st.edge),
                                  st.edge_count, scale, r, level);
    }
  }
  // No cut above the bound, or no finite sum.
  for (uint32_t i = 0; i < n; ++i) p[i] /= sum;
  s.candidates.resize(n);
  uint32_t* cand = s.candidates.data();
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    cand[count] = i;
    count += p[i] >= lowest ? 1 : 0;
  }
  s.candidates.resize(count);
  Cut cut = cut_of(s.candidates, p, tp, s);
  if (!cut.found && s.candidates.size() < n) {
    // No cut above the bound (or no finite sum): every index, fully sorted.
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
