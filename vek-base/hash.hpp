// The one hash of the system's keyed tables: SipHash-1-3 (one compression round per 8-byte
// block, three finalisation rounds) over a byte string under a 128-bit key. The state store
// keys each map with a fresh key, the key tables and the result cache use the process's key,
// and the zero key gives values that are the same in every process. Pure functions; the keys
// are drawn from the operating system's generator and are safe to read from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vek {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A fresh random key.
HashKey random_hash_key();
// This process's key: drawn once, on first use.
const HashKey& process_hash_key();

inline uint64_t siphash13(std::string_view data, const HashKey& key = {}) {
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const char* p = data.data();
  const size_t n = data.size();
  const char* const end = p + (n & ~size_t{7});
  for (; p != end; p += 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < (n & 7); ++i) b |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// SipHash-1-3 under its own key, for hash maps of text keys (transparent: any string-like key).
struct KeyedHash {
  using is_transparent = void;
  HashKey key;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(siphash13(s, key)); }
};

}  // namespace vek
