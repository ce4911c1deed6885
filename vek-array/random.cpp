// Random keys and draws: explicit keys, or the calling thread's key sequence.
#include <cmath>
#include <cstring>
#include <random>

#include "vek-array/cpu/detail/random.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array::random {
namespace {

// Fills arrays with words computed from a two-word key and the element's index, so element i does
// not depend on how parallel_for divides the range. A draw first settles its key: one passed in is
// used as it is, otherwise the calling thread's stored state advances and yields one. Uniform and
// normal values are made as float32 and cast to the requested dtype last.
struct KeyWords {
  uint32_t k0, k1;
};

std::optional<Error> key_words(std::string_view op, const Array& key, KeyWords& out) {
  if (!key.ok()) return key.error();
  if (key.dtype() != Dtype::uint32 || key.shape() != Shape{2}) {
    return err::make(op, fmt::format("a key is a uint32 array of shape (2,), got {} {}", dtype_name(key.dtype()),
                                     shape_text(key.shape())));
  }
  // Words 0 and 1 exist because the check above lets only shape (2,) through.
  auto v = key.to_vector<uint32_t>();
  out = KeyWords{(*v)[0], (*v)[1]};
  return std::nullopt;
}

Array bits(const Shape& shape, KeyWords k) {
  Array out = Array::allocate(Dtype::uint32, shape);
  if (!out.ok()) return out;
  uint32_t* d = out.mutable_data<uint32_t>();
  cpu::parallel_for(out.size(), 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) d[i] = cpu::random_word(k.k0, k.k1, static_cast<uint64_t>(i));
  });
  return out;
}

struct ThreadKeys {
  bool seeded = false;
  KeyWords state{0, 0};
};
thread_local ThreadKeys t_keys;

// The next key of the calling thread's sequence.
KeyWords next_key() {
  if (!t_keys.seeded) {
    std::random_device rd;
    uint64_t s = (static_cast<uint64_t>(rd()) << 32) | rd();
    seed(s);
  }
  KeyWords k = t_keys.state;
  // Counters 0 and 1 make the next state, 2 and 3 the key handed out, so the stored state itself
  // is not what a draw uses.
  t_keys.state = KeyWords{cpu::random_word(k.k0, k.k1, 0), cpu::random_word(k.k0, k.k1, 1)};
  return KeyWords{cpu::random_word(k.k0, k.k1, 2), cpu::random_word(k.k0, k.k1, 3)};
}

std::optional<Error> resolve(std::string_view op, const std::optional<Array>& key, KeyWords& k) {
  if (key) return key_words(op, *key, k);
  k = next_key();
  return std::nullopt;
}

}  // namespace

// The high half comes first, as in seed: 2^32 + 5 gives {1, 5}.
Array key(uint64_t seed) {
  std::vector<uint32_t> v{static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
  return Array::from_vector(std::move(v), {2});
}

Array split(const Array& key, int64_t num) {
  KeyWords k;
  if (auto e = key_words("split", key, k)) return Array::failed(*e);
  if (num < 0) return Array::failed(err::make("split", "a negative number of keys"));
  // Row j takes counters 2j and 2j + 1, so asking for more keys leaves the earlier rows unchanged.
  return bits({num, 2}, k);
}

void seed(uint64_t s) {
  t_keys.seeded = true;
  t_keys.state = KeyWords{static_cast<uint32_t>(s >> 32), static_cast<uint32_t>(s)};
}

Array uniform(const Shape& shape, float low, float high, Dtype dtype, const std::optional<Array>& key) {
  KeyWords k;
  if (auto e = resolve("uniform", key, k)) return Array::failed(*e);
  if (!is_floating(dtype)) return Array::failed(err::dtype("uniform", dtype));
  if (shape_size(shape) < 0) return Array::failed(err::bad_shape("uniform", shape));
  Array out = Array::allocate(Dtype::float32, shape);
  if (!out.ok()) return out;
  float* d = out.mutable_data<float>();
  // Rounding in the scaling below can land on high itself, so values are capped at the float next
  // to it.
  const float top = std::nextafter(high, low);
  cpu::parallel_for(out.size(), 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      // The top 23 bits become the mantissa of a float in [1, 2). Word 0x80000000 gives
      // 0x3fc00000, which is 1.5, so u is 0.5 and the range 2 to 4 yields 3.
      uint32_t w = (cpu::random_word(k.k0, k.k1, static_cast<uint64_t>(i)) >> 9) | 0x3f800000u;
      float u;
      std::memcpy(&u, &w, 4);
      d[i] = std::min(low + (high - low) * (u - 1.0f), top);
    }
  });
  return astype(out, dtype);
}

Array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<Array>& key) {
  KeyWords k;
  if (auto e = resolve("normal", key, k)) return Array::failed(*e);
  if (!is_floating(dtype)) return Array::failed(err::dtype("normal", dtype));
  if (shape_size(shape) < 0) return Array::failed(err::bad_shape("normal", shape));
  Array out = Array::allocate(Dtype::float32, shape);
  if (!out.ok()) return out;
  float* d = out.mutable_data<float>();
  // erfinv is infinite at -1 and 1, so v is kept strictly between them.
  const float low = std::nextafter(-1.0f, 0.0f);
  const float top = std::nextafter(1.0f, -1.0f);
  cpu::parallel_for(out.size(), 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      uint32_t w = (cpu::random_word(k.k0, k.k1, static_cast<uint64_t>(i)) >> 9) | 0x3f800000u;
      float f;
      std::memcpy(&f, &w, 4);
      float v = std::min(low + (1.0f - low) * (f - 1.0f), top);
      // For v uniform on (-1, 1), sqrt(2) * erfinv(v) is standard normal; a v near 0 lands near
      // loc.
      d[i] = std::sqrt(2.0f) * cpu::erfinv(v) * scale + loc;
    }
  });
  return astype(out, dtype);
}

}  // namespace vek::array::random
