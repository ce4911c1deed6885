// Element types of arrays: the dtype tag, the half-precision storage types, and MLX's
// type-promotion table. Plain values, usable from any thread.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vek::array {

enum class Dtype : uint8_t {
  bool_,
  uint8,
  uint16,
  uint32,
  uint64,
  int8,
  int16,
  int32,
  int64,
  float16,
  bfloat16,
  float32,
  complex64,
};
inline constexpr int kNumDtypes = 13;

using complex64_t = std::complex<float>;

// IEEE binary16, stored as bits; arithmetic happens in float.
struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  explicit float16_t(float f) : bits(from_float(f)) {}
  explicit operator float() const { return to_float(bits); }
  static uint16_t from_float(float f);
  static float to_float(uint16_t h);
};

// bfloat16 (the upper half of a float32), stored as bits; arithmetic happens in float.
struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  explicit bfloat16_t(float f) : bits(from_float(f)) {}
  explicit operator float() const { return to_float(bits); }
  // Round to nearest even; NaN stays a quiet NaN.
  static uint16_t from_float(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40);
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
  }
  static float to_float(uint16_t b) {
    uint32_t u = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
};

inline uint16_t float16_t::from_float(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // NaN
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflow to inf
  if (absx < 0x38800000u) {
    // Subnormal or zero: shift the mantissa with round to nearest even.
    if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
    uint32_t e = absx >> 23;
    uint32_t m = (absx & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - e;  // value = half * 2^-24
    uint32_t half = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t r = absx + 0xfffu + ((absx >> 13) & 1u);
  r -= 0x38000000u;  // rebias exponent 127 -> 15
  return static_cast<uint16_t>(sign | (r >> 13));
}

inline float float16_t::to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  uint32_t out;
  if (e == 0) {
    if (m == 0) {
      out = sign;
    } else {
      // Normalise the subnormal.
      int shift = 0;
      while (!(m & 0x400u)) {
        m <<= 1;
        ++shift;
      }
      m &= 0x3ffu;
      out = sign | (static_cast<uint32_t>(113 - shift) << 23) | (m << 13);
    }
  } else if (e == 31) {
    out = sign | 0x7f800000u | (m << 13);
  } else {
    out = sign | ((e + 112) << 23) | (m << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

constexpr size_t size_of(Dtype t) {
  switch (t) {
    case Dtype::bool_:
    case Dtype::uint8:
    case Dtype::int8: return 1;
    case Dtype::uint16:
    case Dtype::int16:
    case Dtype::float16:
    case Dtype::bfloat16: return 2;
    case Dtype::uint32:
    case Dtype::int32:
    case Dtype::float32: return 4;
    case Dtype::uint64:
    case Dtype::int64:
    case Dtype::complex64: return 8;
  }
  return 0;
}

// The dtype's name as MLX prints it ("float32", "bfloat16", "bool").
std::string_view dtype_name(Dtype t);

constexpr bool is_floating(Dtype t) {
  return t == Dtype::float16 || t == Dtype::bfloat16 || t == Dtype::float32;
}
constexpr bool is_complex(Dtype t) { return t == Dtype::complex64; }
constexpr bool is_inexact(Dtype t) { return is_floating(t) || is_complex(t); }
constexpr bool is_unsigned(Dtype t) {
  return t == Dtype::uint8 || t == Dtype::uint16 || t == Dtype::uint32 || t == Dtype::uint64;
}
constexpr bool is_signed_integer(Dtype t) {
  return t == Dtype::int8 || t == Dtype::int16 || t == Dtype::int32 || t == Dtype::int64;
}
constexpr bool is_integer(Dtype t) { return is_unsigned(t) || is_signed_integer(t); }

// MLX's promotion: bool yields to anything; unsigned with signed widens to the next signed
// size (uint64 with a signed type gives float32); integers yield to any float; float16 with
// bfloat16 gives float32; everything yields to complex64. No weak scalars: a float32 scalar
// array promotes a bfloat16 operand to float32.
Dtype promote_types(Dtype a, Dtype b);
// Integer and bool types become float32; inexact types stay.
constexpr Dtype at_least_float(Dtype t) { return is_inexact(t) ? t : Dtype::float32; }

template <class T>
struct DtypeOf;
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::bool_; };
template <> struct DtypeOf<uint8_t> { static constexpr Dtype value = Dtype::uint8; };
template <> struct DtypeOf<uint16_t> { static constexpr Dtype value = Dtype::uint16; };
template <> struct DtypeOf<uint32_t> { static constexpr Dtype value = Dtype::uint32; };
template <> struct DtypeOf<uint64_t> { static constexpr Dtype value = Dtype::uint64; };
template <> struct DtypeOf<int8_t> { static constexpr Dtype value = Dtype::int8; };
template <> struct DtypeOf<int16_t> { static constexpr Dtype value = Dtype::int16; };
template <> struct DtypeOf<int32_t> { static constexpr Dtype value = Dtype::int32; };
template <> struct DtypeOf<int64_t> { static constexpr Dtype value = Dtype::int64; };
template <> struct DtypeOf<float16_t> { static constexpr Dtype value = Dtype::float16; };
template <> struct DtypeOf<bfloat16_t> { static constexpr Dtype value = Dtype::bfloat16; };
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::float32; };
template <> struct DtypeOf<complex64_t> { static constexpr Dtype value = Dtype::complex64; };
template <class T>
inline constexpr Dtype dtype_of = DtypeOf<T>::value;

}  // namespace vek::array
