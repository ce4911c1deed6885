// The sampler's loops over many probabilities, one form per instruction set: the wide forms for
// this CPU, the portable one everywhere, all with the same results (the tests hold each wide
// form to the portable one). Pure functions, any thread. Internal to the sampler.
#pragma once

#include <cstdint>

namespace vek::inference::detail {

enum class SamplerLevel { portable, avx2, avx512 };

// The widest level this CPU runs, and whether it runs `level`.
SamplerLevel sampler_level();
bool runs(SamplerLevel level);

// The nucleus candidates among the probabilities e[i] / sum, i < n: every one at least `floor`
// (never a NaN), in index order, its bits written to `values` and its index to `indices` (room
// for n each); how many, and the largest kept value's bits (the floor's when none).
struct Candidates {
  uint32_t kept;
  uint32_t high;
};
Candidates pack_candidates(const float* e, uint32_t n, float sum, float floor, uint32_t* values, uint32_t* indices,
                           SamplerLevel level);

// The positive normal floats of bits v[0, n) in units of 2^(exponent − 150), the last place of a
// sum of biased exponent `exponent`, each rounded to nearest, added up. Not exact when a value
// is above that binade, not normal, or half-way between two units (where the rounding of a sum
// depends on the sum); the total counts only when exact.
struct Units {
  uint64_t total;
  bool exact;
};
Units in_units(const uint32_t* v, uint32_t n, uint32_t exponent, SamplerLevel level);

// v[0, n) split into out[0, upper) above `mid` and out[upper, n) the rest, in any order, with
// each side's values in units as above.
struct Split {
  uint32_t upper;
  Units above, rest;
};
Split split_values(const uint32_t* v, uint32_t n, uint32_t mid, uint32_t exponent, uint32_t* out, SamplerLevel level);

// The draw over the candidates (values' bits and indices, in index order) of the nucleus: those
// above `edge` and the first `edge_count` equal to it. Adds value / scale in index order in f32
// and returns the index at which the sum first reaches r, else the last member's; 0 when no
// member is drawable.
uint32_t draw_nucleus(const uint32_t* values, const uint32_t* indices, uint32_t n, float edge, uint32_t edge_count,
                      float scale, float r, SamplerLevel level);

}  // namespace vek::inference::detail
