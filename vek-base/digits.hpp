// Decimal digits written into a caller's char buffer, two at a time from a table: the number
// writers of the JSON layer and the timestamp text share them. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vek::decimal {

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `v` < 100 as two digits at `p`.
inline void put2(char* p, unsigned v) { std::memcpy(p, kPairs + 2 * v, 2); }

// Writes the digits of `v` ending just before `end`, no leading zeros; returns where they start.
// `end` must have 20 chars before it.
inline char* put_u64_before(char* end, uint64_t v) {
  while (v >= 100) {
    end -= 2;
    put2(end, static_cast<unsigned>(v % 100));
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    put2(end, static_cast<unsigned>(v));
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// How many digits `v` has.
inline size_t digit_count(uint64_t v) {
  size_t n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Writes the digits of `v` at `p`, which holds 20 chars, no leading zeros; returns how many.
inline size_t put_u64_at(char* p, uint64_t v) {
  const size_t n = digit_count(v);
  put_u64_before(p + n, v);
  return n;
}

// Writes `v` < 10^Width as exactly `Width` digits at `p` from one fixed-point product: `v * Scale`
// holds v's leading digit or pair above bit `Shift` and the rest as a fraction below it, and each
// further pair is the top of that fraction times 100. One multiply per pair instead of a division
// and a remainder; `Scale` = ceil(2^Shift / 10^(Width - lead)), exact for every such `v` (checked
// over all of them).
template <int Width, int Shift, uint64_t Scale>
inline void put_fixed_by_product(char* p, uint32_t v) {
  constexpr uint64_t kFraction = (uint64_t{1} << Shift) - 1;
  uint64_t y = uint64_t{v} * Scale;
  if constexpr (Width % 2) {
    *p++ = static_cast<char>('0' + (y >> Shift));
  } else {
    put2(p, static_cast<unsigned>(y >> Shift));
    p += 2;
  }
  for (int i = 2 - Width % 2; i < Width; i += 2, p += 2) {
    y = (y & kFraction) * 100;
    put2(p, static_cast<unsigned>(y >> Shift));
  }
}

// Writes `v` as exactly `Width` digits (with leading zeros) at `p`; `v` < 10^Width. The width
// is fixed when compiled, so the pairs are written without a loop; the six and nine of
// fractions of a second by products.
template <int Width>
inline void put_fixed(char* p, uint32_t v) {
  if constexpr (Width == 9) {
    put_fixed_by_product<9, 57, 1441151881>(p, v);
  } else if constexpr (Width == 6) {
    put_fixed_by_product<6, 32, 429497>(p, v);
  } else if constexpr (Width >= 2) {
    put2(p + Width - 2, v % 100);
    put_fixed<Width - 2>(p, v / 100);
  } else if constexpr (Width == 1) {
    *p = static_cast<char>('0' + v);
  }
}

}  // namespace vek::decimal
