// The sampler's wide loops: candidate packing, value splits, sums in units of a last place and
// the draw, each portable and with AVX2 and AVX-512 forms chosen at run time.
#include "vek-inference/detail/sampler_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <immintrin.h>

// One rounding per operation on every instruction set, so all forms draw alike.
#pragma STDC FP_CONTRACT OFF

namespace vek::inference::detail {

namespace {

// ---- Portable forms ----

Candidates pack_portable(const float* e, uint32_t n, float sum, float floor, uint32_t* values, uint32_t* indices) {
  // No branch on random values: every value is written, the kept ones stay.
  uint32_t kept = 0, high = std::bit_cast<uint32_t>(floor);
  // Non-negative floats order as their bits, so `high` can be tracked as an integer. It starts at
  // the bits of `floor`, so when nothing is kept the returned range is a single point and not an
  // inverted one.
  for (uint32_t i = 0; i < n; ++i) {
    const float p = e[i] / sum;
    const uint32_t bits = std::bit_cast<uint32_t>(p);
    // A NaN quotient compares false here and is dropped, without a test of its own.
    const bool in = p >= floor;
    // `kept` is at most i, so this write stays inside arrays with room for n even when nothing is
    // dropped. The next value overwrites a rejected one, and slots at and past the returned count
    // may hold leftovers.
    values[kept] = bits;
    indices[kept] = i;
    high = in ? std::max(high, bits) : high;
    kept += in ? 1 : 0;
  }
  return {kept, high};
}

// The smallest e with e / sum at least `floor` (division by a positive number keeps the order),
// so the wide forms compare before they divide and skip steps that keep nothing.
float least_kept(float sum, float floor) {
  // The product is rounded, so it may miss the true boundary by a few floats on either side. The
  // two loops walk it one representable value at a time, first down while the next lower value
  // still passes, then up while the current one fails.
  float e = floor * sum;
  // The test e > 0 must come first: taking one from the bits of 0 would wrap round to a NaN
  // pattern.
  while (e > 0 && std::bit_cast<float>(std::bit_cast<uint32_t>(e) - 1) / sum >= floor)
    e = std::bit_cast<float>(std::bit_cast<uint32_t>(e) - 1);
  while (e / sum < floor) e = std::bit_cast<float>(std::bit_cast<uint32_t>(e) + 1);
  return e;
}

// One value in units of 2^(exponent − 150): rounded to nearest, and whether that is not exact
// (above the binade, not normal, or half-way).
struct Unit {
  uint32_t units;
  bool off;
};

// Worked case: at exponent 127 a unit is 2^-23. The value 0.75 has e = 126 and m = 0xC00000, so
// shift is 1 and the result is 0x600000 units, again 0.75. Adding 0.75 to a float in [1, 2) is
// then an integer addition, as long as the sum stays below 2.
Unit unit_of(uint32_t v, uint32_t exponent) {
  const uint32_t e = v >> 23, m = (v & 0x7FFFFF) | 0x800000;
  const uint32_t shift = std::min(exponent - e, 31u);  // wraps to 31 above the binade
  // For a shift of 0 this gives 0, so a value in the same binade as the sum passes through as its
  // whole significand.
  const uint32_t half = (1u << shift) >> 1;
  // The bits about to be shifted out are moved to the top of the word, where exactly one half
  // reads 0x80000000. The guard on 0 is needed because a shift by 32 is undefined in C++.
  const bool halfway = shift != 0 && (m << (32 - shift)) == 0x80000000u;
  // A half-way value is rounded up here, while a float addition would round to the even sum, which
  // depends on the sum so far; hence the flag. For e = 0, e − 1 wraps to the largest integer and
  // is flagged too, and with exponent 0 the comparison holds for every value.
  return {(m + half) >> shift, e - 1 >= exponent || halfway};
}

// Integer addition gives the same total in any order, which lets the wide forms add lane by lane
// and still agree with this loop.
Units in_units_portable(const uint32_t* v, uint32_t n, uint32_t exponent) {
  uint64_t total = 0;
  bool off = false;
  for (uint32_t k = 0; k < n; ++k) {
    const Unit u = unit_of(v[k], exponent);
    // A value is at most 2^24 − 1 units, so even 2^32 of them stay under 2^56 in this 64-bit
    // total.
    total += u.units;
    off = off || u.off;
  }
  return {total, !off};
}

// `out` needs room for n and must not overlap `v`, since the writes at the far end would destroy
// values not yet read. Example: {5, 1, 7} with mid 4 becomes {5, 7, 1} with upper 2. The lower
// side comes out in reverse order, so callers may not rely on order within a side.
Split split_portable(const uint32_t* v, uint32_t n, uint32_t mid, uint32_t exponent, uint32_t* out) {
  // Each value written to both ends; the side it belongs to keeps it.
  uint32_t up = 0, down = n;
  uint64_t above = 0, total = 0;
  bool off_above = false, off_rest = false;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t x = v[k];
    const bool in = x > mid;
    const Unit u = unit_of(x, exponent);
    // The free gap [up, down) has n − k slots, so both writes land in it, and on the last value
    // they hit the same slot. The copy at the wrong end stays in the gap and is overwritten by a
    // later value.
    out[up] = x;
    out[down - 1] = x;
    up += in ? 1 : 0;
    down -= in ? 0 : 1;
    above += in ? u.units : 0;
    total += u.units;
    off_above = off_above || (in && u.off);
    off_rest = off_rest || (!in && u.off);
  }
  // The rest is found by subtraction, which is exact because both totals are integers.
  return {up, {above, !off_above}, {total - above, !off_rest}};
}

// A split with no sum of 0 to measure in: every value off the units, as the portable form says.
Split plain(uint32_t upper, uint32_t n) { return {upper, {0, upper == 0}, {0, upper == n}}; }

// Two splits in a row: the second's values follow the first's on each side.
Split joined(const Split& a, const Split& b) {
  // The totals may be added only because both splits were measured at the same exponent. One
  // inexact value in either part spoils that side of the whole.
  return {a.upper + b.upper,
          {a.above.total + b.above.total, a.above.exact && b.above.exact},
          {a.rest.total + b.rest.total, a.rest.exact && b.rest.exact}};
}

// The draw's state between candidates.
struct Draw {
  // A run of 0 means no member has been added yet; it has no binade to count units in, so the wide
  // forms start one by one.
  float run = 0;
  // `chosen` is the latest member added and serves as the answer if rounding leaves the run below
  // r at the end. `edges` counts the values equal to the edge seen so far, so it has to carry over
  // from one block to the next.
  uint32_t chosen = 0, edges = 0;
};

// The draw over candidates [from, to) one by one; true when it ends there.
bool draw_one_by_one(const uint32_t* values, const uint32_t* indices, uint32_t from, uint32_t to, float edge,
                     uint32_t edge_count, float scale, float r, Draw& d) {
  for (uint32_t k = from; k < to; ++k) {
    const float v = std::bit_cast<float>(values[k]);
    // The counter moves just for values equal to the edge, thanks to the short circuit, so the
    // first `edge_count` of them in index order are members and later ones are passed over.
    if (!(v > edge) && !(v == edge && d.edges++ < edge_count)) continue;
    const float q = v / scale;
    // A quotient that underflows to 0 must not become `chosen`, as a token of probability 0 would
    // then be returned.
    if (q == 0) continue;
    d.run += q;
    d.chosen = indices[k];
    // With shares 0.5, 0.3, 0.2 and r = 0.7 the run goes 0.5, 0.8 and ends at the second. With r =
    // 0 the first member ends it.
    if (!(d.run < r)) return true;
  }
  return false;
}

// The run after adding `units` of its last place, or 0 when that leaves its binade.
float run_plus(float run, uint64_t units) {
  const uint32_t bits = std::bit_cast<uint32_t>(run);
  // The significand with its hidden bit is the run counted in its own units. For a run of 1.0,
  // adding 0x400000 units gives 0xC00000, which packs back to 1.5.
  const uint64_t whole = ((bits & 0x7FFFFF) | 0x800000) + units;
  // At 2^24 the run would reach the next binade, where a unit is twice as large and the values
  // would have to be rounded afresh. The 0 tells the caller to add one by one instead.
  if (whole >= (1u << 24)) return 0;
  return std::bit_cast<float>((bits & 0x7F800000) | static_cast<uint32_t>(whole - 0x800000));
}

// Values a 32-bit lane sums before it is widened: each is under 2^24 units.
constexpr uint32_t kBlock = 255;

// ---- AVX2 ----

// For each 8-bit mask, the lanes it selects first: a compress by permutation.
constexpr auto kSelect8 = [] {
  // The mask 0b00010110 gets the entry {1, 2, 4, 0, 0, 0, 0, 0}. Places after the selected lanes
  // stay 0, so they name lane 0 and hold no meaningful value.
  std::array<std::array<uint32_t, 8>, 256> t{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint32_t at = 0;
    for (uint32_t lane = 0; lane < 8; ++lane)
      if (mask >> lane & 1) t[mask][at++] = lane;
  }
  return t;
}();

// All bits set in the first `count` lanes, the form a masked store takes. The signed comparison is
// fine for counts from 0 to 8.
__attribute__((target("avx2"))) __m256i lanes_below(uint32_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Moves the selected lanes to the front in their order. The lanes behind them are copies of lane
// 0, so the result must be stored through lanes_below of the mask's popcount.
__attribute__((target("avx2"))) __m256i select8(__m256i x, uint32_t mask) {
  return _mm256_permutevar8x32_epi32(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSelect8[mask].data())));
}

// Unsigned a > b.
__attribute__((target("avx2"))) __m256i above8(__m256i a, __m256i b) {
  // AVX2 compares 32-bit integers as signed. Flipping the top bit of both sides maps unsigned
  // order onto signed order.
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  return _mm256_cmpgt_epi32(_mm256_xor_si256(a, sign), _mm256_xor_si256(b, sign));
}

__attribute__((target("avx2"))) Candidates pack_avx2(const float* e, uint32_t n, float sum, float floor,
                                                     uint32_t* values, uint32_t* indices) {
  // least_kept makes v >= at_least agree with v / sum >= floor, so the vector steps and the
  // portable tail keep the same values.
  const __m256 at_least = _mm256_set1_ps(least_kept(sum, floor)), by = _mm256_set1_ps(sum);
  __m256i high = _mm256_set1_epi32(static_cast<int>(std::bit_cast<uint32_t>(floor)));
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i step = _mm256_set1_epi32(8);
  uint32_t kept = 0, i = 0;
  for (; i + 8 <= n; i += 8, index = _mm256_add_epi32(index, step)) {
    const __m256 v = _mm256_loadu_ps(e + i);
    const __m256 in = _mm256_cmp_ps(v, at_least, _CMP_GE_OQ);  // false for a NaN
    const auto mask = static_cast<uint32_t>(_mm256_movemask_ps(in));
    // Skipping saves the division. The loop header still advances `index`, so the lane numbers
    // stay in step with i.
    if (mask == 0) continue;
    const __m256i bits = _mm256_castps_si256(_mm256_div_ps(v, by));
    // Lanes that fail are zeroed first, so they cannot raise the maximum.
    high = _mm256_max_epu32(high, _mm256_and_si256(bits, _mm256_castps_si256(in)));
    const __m256i room = lanes_below(static_cast<uint32_t>(std::popcount(mask)));
    _mm256_maskstore_epi32(reinterpret_cast<int*>(values + kept), room, select8(bits, mask));
    _mm256_maskstore_epi32(reinterpret_cast<int*>(indices + kept), room, select8(index, mask));
    kept += static_cast<uint32_t>(std::popcount(mask));
  }
  const Candidates rest = pack_portable(e + i, n - i, sum, floor, values + kept, indices + kept);
  // The portable tail counts its indices from its own start, so they are shifted by i to be
  // positions in the whole input.
  for (uint32_t k = 0; k < rest.kept; ++k) indices[kept + k] += i;
  alignas(32) std::array<uint32_t, 8> lanes;
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), high);
  return {kept + rest.kept, std::max(*std::max_element(lanes.begin(), lanes.end()), rest.high)};
}

// Eight values in units, and a lane mask of those that are not exact.
struct Units8 {
  __m256i units;
  __m256i off;
};

__attribute__((target("avx2"))) uint64_t sum4(__m256i x) {
  alignas(32) std::array<uint64_t, 4> lanes;
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), x);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The lane-wise twin of unit_of; the two must change together, or levels would draw different
// tokens. It needs no guard for a shift of 0, because the vector shift is defined for a count of
// 32.
__attribute__((target("avx2"))) Units8 units8(__m256i x, __m256i exponent) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i e = _mm256_srli_epi32(x, 23);
  const __m256i m = _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi32(0x7FFFFF)), _mm256_set1_epi32(0x800000));
  const __m256i shift = _mm256_min_epu32(_mm256_sub_epi32(exponent, e), _mm256_set1_epi32(31));
  const __m256i half = _mm256_srli_epi32(_mm256_sllv_epi32(one, shift), 1);
  const __m256i units = _mm256_srlv_epi32(_mm256_add_epi32(m, half), shift);
  // e − 1 >= exponent (unsigned): above the binade or not normal. A shift by 32 gives 0.
  const __m256i e1 = _mm256_sub_epi32(e, one);
  // There is no unsigned >= in AVX2, so it is written as max(e1, exponent) == e1.
  const __m256i outside = _mm256_cmpeq_epi32(_mm256_max_epu32(e1, exponent), e1);
  const __m256i halfway = _mm256_cmpeq_epi32(_mm256_sllv_epi32(m, _mm256_sub_epi32(_mm256_set1_epi32(32), shift)),
                                             _mm256_set1_epi32(static_cast<int>(0x80000000u)));
  return {units, _mm256_or_si256(outside, halfway)};
}

// Zero-extends the eight 32-bit lanes in two halves and adds both to four 64-bit lanes. It has to
// run before the 32-bit lanes can overflow.
__attribute__((target("avx2"))) __m256i widened(__m256i total, __m256i lanes) {
  total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes)));
  return _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1)));
}

// `kUnits` is false when the sum is still 0 and there is no exponent to measure in. The unit
// counting is then compiled out of the loop, and just the values are moved.
template <bool kUnits>
__attribute__((target("avx2"))) Split split_avx2(const uint32_t* v, uint32_t n, uint32_t mid, uint32_t exponent,
                                                 uint32_t* out) {
  const __m256i m = _mm256_set1_epi32(static_cast<int>(mid)), ex = _mm256_set1_epi32(static_cast<int>(exponent));
  __m256i above = _mm256_setzero_si256(), total = _mm256_setzero_si256();
  __m256i off_above = _mm256_setzero_si256(), off_rest = _mm256_setzero_si256();
  uint32_t up = 0, down = n, k = 0;
  while (k + 8 <= n) {
    __m256i block_above = _mm256_setzero_si256(), block = _mm256_setzero_si256();
    // A block ends after 255 steps because 255 × (2^24 − 1) still fits in 32 bits and a longer
    // block might not. With n = 5000 the blocks end at 2040, 4080 and 5000.
    for (const uint32_t end = std::min(n & ~7u, k + 8 * kBlock); k < end; k += 8) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k));
      const __m256i in = above8(x, m);
      const auto mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(in)));
      const auto a = static_cast<uint32_t>(std::popcount(mask));
      // Masked stores are needed on both sides: the gap holds n − k slots, and a full-width store
      // could run over values already placed beyond it.
      _mm256_maskstore_epi32(reinterpret_cast<int*>(out + up), lanes_below(a), select8(x, mask));
      up += a;
      // `down` moves before the store because the store fills upward from it, ending just where
      // the earlier lower values begin.
      down -= 8 - a;
      _mm256_maskstore_epi32(reinterpret_cast<int*>(out + down), lanes_below(8 - a), select8(x, ~mask & 0xFF));
      if constexpr (kUnits) {
        const Units8 u = units8(x, ex);
        block_above = _mm256_add_epi32(block_above, _mm256_and_si256(u.units, in));
        block = _mm256_add_epi32(block, u.units);
        off_above = _mm256_or_si256(off_above, _mm256_and_si256(u.off, in));
        off_rest = _mm256_or_si256(off_rest, _mm256_andnot_si256(in, u.off));
      }
    }
    above = widened(above, block_above);
    total = widened(total, block);
  }
  // The tail fills the gap that is left, which starts at out + up and has exactly n − k slots. Its
  // unit totals mean nothing at exponent 0, so its upper count is all that is used.
  if constexpr (!kUnits) return plain(up + split_portable(v + k, n - k, mid, exponent, out + up).upper, n);
  const uint64_t a = sum4(above), t = sum4(total);
  // testz gives 1 when no bit is set, that is, when no upper value was flagged in any step.
  const bool exact_above = _mm256_testz_si256(off_above, off_above) != 0;
  const Split head{up, {a, exact_above}, {t - a, _mm256_testz_si256(off_rest, off_rest) != 0}};
  return joined(head, split_portable(v + k, n - k, mid, exponent, out + up));
}

__attribute__((target("avx2"))) Units in_units_avx2(const uint32_t* v, uint32_t n, uint32_t exponent) {
  const __m256i ex = _mm256_set1_epi32(static_cast<int>(exponent));
  __m256i total = _mm256_setzero_si256(), off = _mm256_setzero_si256();
  uint32_t k = 0;
  while (k + 8 <= n) {
    __m256i block = _mm256_setzero_si256();
    for (const uint32_t end = std::min(n & ~7u, k + 8 * kBlock); k < end; k += 8) {
      const Units8 u = units8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)), ex);
      block = _mm256_add_epi32(block, u.units);
      off = _mm256_or_si256(off, u.off);
    }
    total = widened(total, block);
  }
  const Units rest = in_units_portable(v + k, n - k, exponent);
  // The total and the flag are combined with the tail's, so an input shorter than eight is handled
  // wholly by the portable loop.
  return {sum4(total) + rest.total, rest.exact && _mm256_testz_si256(off, off)};
}

__attribute__((target("avx2"))) uint32_t draw_avx2(const uint32_t* values, const uint32_t* indices, uint32_t n,
                                                   float edge, uint32_t edge_count, float scale, float r) {
  // Eight candidates at once while the run keeps its binade and stays below r, one by one
  // where it does not (the first members, an edge value, the end).
  const __m256 e = _mm256_set1_ps(edge), by = _mm256_set1_ps(scale);
  // The state changes in a wide step only after all its tests pass, so a failed attempt can be
  // replayed one by one from the same state.
  Draw d;
  uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(values + k));
    const auto member = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, e, _CMP_GT_OQ)));
    const auto equal = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, e, _CMP_EQ_OQ)));
    if (member == 0 && equal == 0) continue;
    // A value equal to the edge needs the running count of edges, which a vector step does not
    // keep, and a run of 0 has no units.
    if (equal == 0 && d.run > 0) {
      const __m256 q = _mm256_div_ps(v, by);
      const __m256i keep = _mm256_castps_si256(_mm256_cmp_ps(v, e, _CMP_GT_OQ));
      const auto zero = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_EQ_OQ)));
      const uint32_t exponent = std::bit_cast<uint32_t>(d.run) >> 23;
      const Units8 u = units8(_mm256_castps_si256(q), _mm256_set1_epi32(static_cast<int>(exponent)));
      // The flags are tested against `keep`, so an inexact lane that is no member does not force
      // the slow path.
      if ((zero & member) == 0 && _mm256_testz_si256(u.off, keep)) {
        const __m256i kept = _mm256_and_si256(u.units, keep);
        // Folds eight lanes to four, two and one. Eight values of under 2^24 units stay below
        // 2^27, so 32 bits are enough.
        const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1));
        const __m128i s2 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
        const auto units = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 0xB1))));
        const float next = run_plus(d.run, units);
        // Members add nothing negative, so if the run is still below r after all eight, it was
        // below r after each of them and none ends the draw. Otherwise the slow path finds which
        // one does.
        if (next > 0 && next < r) {
          d.run = next;
          // The highest set bit is the last member of the step. For member 0b00100110, countl_zero
          // is 26, so the place is k + 5. `member` is not 0 here, since `equal` is.
          d.chosen = indices[k + 31 - static_cast<uint32_t>(std::countl_zero(member))];
          continue;
        }
      }
    }
    if (draw_one_by_one(values, indices, k, k + 8, edge, edge_count, scale, r, d)) return d.chosen;
  }
  // The result can be ignored: whether the draw ends here or the candidates run out, `chosen`
  // holds the answer.
  draw_one_by_one(values, indices, k, n, edge, edge_count, scale, r, d);
  return d.chosen;
}

// ---- AVX-512 ----

__attribute__((target("avx512f"))) Candidates pack_avx512(const float* e, uint32_t n, float sum, float floor,
                                                          uint32_t* values, uint32_t* indices) {
  const __m512 at_least = _mm512_set1_ps(least_kept(sum, floor)), by = _mm512_set1_ps(sum);
  __m512i high = _mm512_set1_epi32(static_cast<int>(std::bit_cast<uint32_t>(floor)));
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  uint32_t kept = 0, i = 0;
  for (; i + 16 <= n; i += 16, index = _mm512_add_epi32(index, step)) {
    const __m512 v = _mm512_loadu_ps(e + i);
    const __mmask16 in = _mm512_cmp_ps_mask(v, at_least, _CMP_GE_OQ);  // false for a NaN
    if (in == 0) continue;
    const __m512i bits = _mm512_castps_si512(_mm512_div_ps(v, by));
    // The masked maximum leaves `high` as it was in lanes that fail the test.
    high = _mm512_mask_max_epu32(high, in, high, bits);
    // One bit per kept value. All sixteen kept gives (1 << 16) − 1 = 0xFFFF, which is why the
    // shift is done in 32 bits before the cast.
    const auto room = static_cast<__mmask16>((1u << std::popcount(static_cast<unsigned>(in))) - 1);
    _mm512_mask_storeu_epi32(values + kept, room, _mm512_maskz_compress_epi32(in, bits));
    _mm512_mask_storeu_epi32(indices + kept, room, _mm512_maskz_compress_epi32(in, index));
    kept += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(in)));
  }
  const Candidates rest = pack_portable(e + i, n - i, sum, floor, values + kept, indices + kept);
  for (uint32_t k = 0; k < rest.kept; ++k) indices[kept + k] += i;
  return {kept + rest.kept, std::max(_mm512_reduce_max_epu32(high), rest.high)};
}

// Sums of 32-bit lanes added into 64-bit ones.
__attribute__((target("avx512f"))) __m512i widened(__m512i total, __m512i lanes) {
  // The lower eight lanes are added here and the upper eight below, each widened without sign.
  total = _mm512_add_epi64(total, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(lanes)));
  return _mm512_add_epi64(total, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(lanes, 1)));
}

struct Units16 {
  __m512i units;
  __mmask16 off;
};

// Follows unit_of and units8 step for step, with the flags as one bit per lane in place of a lane
// mask.
__attribute__((target("avx512f"))) Units16 units16(__m512i x, __m512i exponent) {
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i e = _mm512_srli_epi32(x, 23);
  const __m512i m = _mm512_or_si512(_mm512_and_si512(x, _mm512_set1_epi32(0x7FFFFF)), _mm512_set1_epi32(0x800000));
  const __m512i shift = _mm512_min_epu32(_mm512_sub_epi32(exponent, e), _mm512_set1_epi32(31));
  const __m512i half = _mm512_srli_epi32(_mm512_sllv_epi32(one, shift), 1);
  const __m512i units = _mm512_srlv_epi32(_mm512_add_epi32(m, half), shift);
  // e − 1 >= exponent (unsigned): above the binade or not normal. A shift by 32 gives 0.
  const __mmask16 outside = _mm512_cmpge_epu32_mask(_mm512_sub_epi32(e, one), exponent);
  // The bits that the rounding shift drops are brought to the top of the lane, so exactly half a
  // unit shows as the top bit alone.
  const __m512i low_bits_on_top = _mm512_sllv_epi32(m, _mm512_sub_epi32(_mm512_set1_epi32(32), shift));
  const __mmask16 halfway = _mm512_cmpeq_epi32_mask(low_bits_on_top, _mm512_set1_epi32(static_cast<int>(0x80000000u)));
  return {units, static_cast<__mmask16>(outside | halfway)};
}

template <bool kUnits>
__attribute__((target("avx512f"))) Split split_avx512(const uint32_t* v, uint32_t n, uint32_t mid, uint32_t exponent,
                                                      uint32_t* out) {
  const __m512i m = _mm512_set1_epi32(static_cast<int>(mid)), ex = _mm512_set1_epi32(static_cast<int>(exponent));
  __m512i above = _mm512_setzero_si512(), total = _mm512_setzero_si512();
  __mmask16 off_above = 0, off_rest = 0;
  uint32_t up = 0, down = n, k = 0;
  while (k + 16 <= n) {
    __m512i block_above = _mm512_setzero_si512(), block = _mm512_setzero_si512();
    for (const uint32_t end = std::min(n & ~15u, k + 16 * kBlock); k < end; k += 16) {
      const __m512i x = _mm512_loadu_si512(v + k);
      const __mmask16 in = _mm512_cmpgt_epu32_mask(x, m);
      const auto a = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(in)));
      // The values are compressed in a register and then stored under a mask of `a` bits, leaving
      // the rest of the gap and all placed values alone.
      _mm512_mask_storeu_epi32(out + up, static_cast<__mmask16>((1u << a) - 1), _mm512_maskz_compress_epi32(in, x));
      up += a;
      down -= 16 - a;
      _mm512_mask_storeu_epi32(out + down, static_cast<__mmask16>((1u << (16 - a)) - 1),
                               _mm512_maskz_compress_epi32(static_cast<__mmask16>(~in), x));
      if constexpr (kUnits) {
        const Units16 u = units16(x, ex);
        block_above = _mm512_mask_add_epi32(block_above, in, block_above, u.units);
        block = _mm512_add_epi32(block, u.units);
        off_above = static_cast<__mmask16>(off_above | (u.off & in));
        // The complement is taken in int, but `u.off` has sixteen bits, so the result holds just
        // the flags of lower lanes.
        off_rest = static_cast<__mmask16>(off_rest | (u.off & ~in));
      }
    }
    above = widened(above, block_above);
    total = widened(total, block);
  }
  if constexpr (!kUnits) return plain(up + split_portable(v + k, n - k, mid, exponent, out + up).upper, n);
  const auto a = static_cast<uint64_t>(_mm512_reduce_add_epi64(above));
  const auto t = static_cast<uint64_t>(_mm512_reduce_add_epi64(total));
  const Split head{up, {a, off_above == 0}, {t - a, off_rest == 0}};
  // As in the AVX2 form, up to fifteen remaining values go into the gap between the two sides.
  return joined(head, split_portable(v + k, n - k, mid, exponent, out + up));
}

__attribute__((target("avx512f"))) Units in_units_avx512(const uint32_t* v, uint32_t n, uint32_t exponent) {
  const __m512i ex = _mm512_set1_epi32(static_cast<int>(exponent));
  __m512i total = _mm512_setzero_si512();
  __mmask16 off = 0;
  uint32_t k = 0;
  while (k + 16 <= n) {
    // Lanes of 32 bits hold kBlock values of under 2^24 units each.
    __m512i block = _mm512_setzero_si512();
    for (const uint32_t end = std::min(n & ~15u, k + 16 * kBlock); k < end; k += 16) {
      const Units16 u = units16(_mm512_loadu_si512(v + k), ex);
      block = _mm512_add_epi32(block, u.units);
      off = static_cast<__mmask16>(off | u.off);
    }
    total = widened(total, block);
  }
  const Units rest = in_units_portable(v + k, n - k, exponent);
  return {static_cast<uint64_t>(_mm512_reduce_add_epi64(total)) + rest.total, rest.exact && off == 0};
}

// Sixteen candidates from k at once, else one by one; true when the draw ends there.
__attribute__((target("avx512f"))) bool draw16_avx512(const uint32_t* values, const uint32_t* indices, uint32_t k,
                                                     float edge, uint32_t edge_count, float scale, float r, Draw& d) {
  const __m512 e = _mm512_set1_ps(edge), by = _mm512_set1_ps(scale);
  const __m512 v = _mm512_loadu_ps(reinterpret_cast<const float*>(values + k));
  const __mmask16 member = _mm512_cmp_ps_mask(v, e, _CMP_GT_OQ);
  const __mmask16 equal = _mm512_cmp_ps_mask(v, e, _CMP_EQ_OQ);
  // Without a member or an edge value the step leaves the run, the choice and the edge count as
  // they were.
  if ((member | equal) == 0) return false;
  if (equal == 0 && d.run > 0) {
    const __m512 q = _mm512_div_ps(v, by);
    const __mmask16 zero = _mm512_mask_cmp_ps_mask(member, q, _mm512_setzero_ps(), _CMP_EQ_OQ);
    const uint32_t exponent = std::bit_cast<uint32_t>(d.run) >> 23;
    const Units16 u = units16(_mm512_castps_si512(q), _mm512_set1_epi32(static_cast<int>(exponent)));
    if ((zero | (u.off & member)) == 0) {
      // The sum stays in 32 bits: sixteen values of under 2^24 units make less than 2^28.
      const auto units = static_cast<uint32_t>(_mm512_mask_reduce_add_epi32(member, u.units));
      const float next = run_plus(d.run, units);
      if (next > 0 && next < r) {
        d.run = next;
        d.chosen = indices[k + 31 - static_cast<uint32_t>(std::countl_zero(static_cast<uint32_t>(member)))];
        return false;
      }
    }
  }
  // Reached with `d` untouched by this step, so the sixteen are added from the same state that the
  // attempt began with.
  return draw_one_by_one(values, indices, k, k + 16, edge, edge_count, scale, r, d);
}

__attribute__((target("avx512f"))) uint32_t draw_avx512(const uint32_t* values, const uint32_t* indices, uint32_t n,
                                                        float edge, uint32_t edge_count, float scale, float r) {
  // As the AVX2 form, sixteen at once, and sixty-four at once where all four steps would go at
  // once: one sum of units and one test for four steps.
  const __m512 e = _mm512_set1_ps(edge), by = _mm512_set1_ps(scale);
  Draw d;

  uint32_t k = 0;
  for (; k + 64 <= n; k += 64) {
    // Falls to false at the first step that cannot be added as units, which also ends the inner
    // loop early.
    bool whole = d.run > 0;
    // The offset by one leaves 0 free to mean that none of the sixty-four is a member.
    uint32_t last = 0;  // the last member's place, plus one
    __m512i units = _mm512_setzero_si512();
    // One exponent serves all four steps. That is valid only if the run stays in its binade to the
    // end, which run_plus checks afterwards.
    const __m512i exponent = _mm512_set1_epi32(static_cast<int>(std::bit_cast<uint32_t>(d.run) >> 23));
    for (uint32_t j = 0; j < 4 && whole; ++j) {
      const __m512 v = _mm512_loadu_ps(reinterpret_cast<const float*>(values + k + 16 * j));
      const __mmask16 member = _mm512_cmp_ps_mask(v, e, _CMP_GT_OQ);
      const __mmask16 equal = _mm512_cmp_ps_mask(v, e, _CMP_EQ_OQ);
      const __m512 q = _mm512_div_ps(v, by);
      const __mmask16 zero = _mm512_mask_cmp_ps_mask(member, q, _mm512_setzero_ps(), _CMP_EQ_OQ);
      const Units16 u = units16(_mm512_castps_si512(q), exponent);
      whole = (equal | zero | (u.off & member)) == 0;
      // Sixty-four values of under 2^24 units stay below 2^30, so neither the lanes nor their
      // reduction below can overflow.
      units = _mm512_mask_add_epi32(units, member, units, u.units);
      if (member != 0) last = k + 16 * j + 32 - static_cast<uint32_t>(std::countl_zero(static_cast<uint32_t>(member)));
    }
    if (whole) {
      const float next = run_plus(d.run, static_cast<uint32_t>(_mm512_reduce_add_epi32(units)));
      if (next > 0 && next < r) {
        d.run = next;
        // With no member the run is unchanged, and the earlier choice has to stand.
        if (last != 0) d.chosen = indices[last - 1];
        continue;
      }
    }
    // The four steps are redone in order, each trying sixteen at once first, so usually a single
    // one of them needs the scalar loop when the run crosses r or a binade.
    for (uint32_t j = 0; j < 4; ++j)
      if (draw16_avx512(values, indices, k + 16 * j, edge, edge_count, scale, r, d)) return d.chosen;
  }
  for (; k + 16 <= n; k += 16)
    if (draw16_avx512(values, indices, k, edge, edge_count, scale, r, d)) return d.chosen;
  draw_one_by_one(values, indices, k, n, edge, edge_count, scale, r, d);
  return d.chosen;
}

}  // namespace

SamplerLevel sampler_level() {
  // Asked from the widest set down and kept in a function static, so the CPU is queried once and
  // later calls return the same level.
  static const SamplerLevel level = __builtin_cpu_supports("avx512f")  ? SamplerLevel::avx512
                                    : __builtin_cpu_supports("avx2") ? SamplerLevel::avx2
                                                                     : SamplerLevel::portable;
  return level;
}

// Compares the enumerators as numbers, so it holds only while they are ordered from the narrowest
// set to the widest.
bool runs(SamplerLevel level) { return static_cast<int>(level) <= static_cast<int>(sampler_level()); }

// Both arrays need room for n values whatever the level. `sum` should be finite and positive and
// `floor` above 0, as the search in least_kept divides by the one and steps towards the other. The
// level is not checked against the CPU here; `runs` answers that.
Candidates pack_candidates(const float* e, uint32_t n, float sum, float floor, uint32_t* values, uint32_t* indices,
                           SamplerLevel level) {
  switch (level) {
    case SamplerLevel::avx512:
      return pack_avx512(e, n, sum, floor, values, indices);
    case SamplerLevel::avx2:
      return pack_avx2(e, n, sum, floor, values, indices);
    case SamplerLevel::portable:
      break;
  }
  return pack_portable(e, n, sum, floor, values, indices);
}

Split split_values(const uint32_t* v, uint32_t n, uint32_t mid, uint32_t exponent, uint32_t* out, SamplerLevel level) {
  switch (level) {
    case SamplerLevel::avx512:
      // Exponent 0 stands for a sum that has no units yet, and picks the variant without counting.
      return exponent == 0 ? split_avx512<false>(v, n, mid, exponent, out)
                           : split_avx512<true>(v, n, mid, exponent, out);
    case SamplerLevel::avx2:
      return exponent == 0 ? split_avx2<false>(v, n, mid, exponent, out) : split_avx2<true>(v, n, mid, exponent, out);
    case SamplerLevel::portable:
      break;
  }
  return split_portable(v, n, mid, exponent, out);
}

// The level changes the speed and not the answer: the total and the exact flag are the same for
// each.
Units in_units(const uint32_t* v, uint32_t n, uint32_t exponent, SamplerLevel level) {
  switch (level) {
    case SamplerLevel::avx512:
      return in_units_avx512(v, n, exponent);
    case SamplerLevel::avx2:
      return in_units_avx2(v, n, exponent);
    case SamplerLevel::portable:
      break;
  }
  return in_units_portable(v, n, exponent);
}

// Expects the candidates in increasing index order, as pack_candidates writes them, because
// `edge_count` refers to the first equal values in that order. If the run stays below r, the last
// member with a non-zero share is returned.
uint32_t draw_nucleus(const uint32_t* values, const uint32_t* indices, uint32_t n, float edge, uint32_t edge_count,
                      float scale, float r, SamplerLevel level) {
  switch (level) {
    case SamplerLevel::avx512:
      return draw_avx512(values, indices, n, edge, edge_count, scale, r);
    case SamplerLevel::avx2:
      return draw_avx2(values, indices, n, edge, edge_count, scale, r);
    case SamplerLevel::portable:
      break;
  }
  Draw d;
  draw_one_by_one(values, indices, 0, n, edge, edge_count, scale, r, d);
  return d.chosen;
}

}  // namespace vek::inference::detail
