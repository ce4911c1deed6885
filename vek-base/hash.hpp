// The one hash of the system's keyed tables: SipHash-1-3 (one compression round per 8-byte
// block, three finalisation rounds) over a byte string under a 128-bit key. The state store
// keys each map with a fresh key, the key tables and the result cache use the process's key,
// and the zero key gives values that are the same in every process. Pure functions; the keys
// are drawn from the operating system's generator and are safe to read from any thread.
#pragma once

#include <algorithm>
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

namespace detail {

// The four state words of SipHash-1-3 and its two steps.
struct SipState {
  uint64_t v0, v1, v2, v3;
  explicit SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  // One 8-byte block, little-endian.
  void compress(const char* p) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The 0 to 7 bytes at `p`, little-endian, in at most two loads that stay inside them.
  static uint64_t load_tail(const char* p, size_t n) {
    auto le = [](auto v) {
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      return static_cast<uint64_t>(v);
    };
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return le(lo) | le(hi) << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
  }
  // The last 0 to 7 bytes and the total length.
  uint64_t finish(const char* tail, size_t tail_len, uint64_t total_len) {
    uint64_t b = total_len << 56 | load_tail(tail, tail_len);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace detail

inline uint64_t siphash13(std::string_view data, const HashKey& key = {}) {
  detail::SipState s(key);
  const char* p = data.data();
  const size_t n = data.size();
  const char* const end = p + (n & ~size_t{7});
  for (; p != end; p += 8) s.compress(p);
  return s.finish(p, n & 7, n);
}

// The same hash over data given in pieces: `update` any number of times, then `finish` once.
// The value equals `siphash13` of all the pieces joined.
class SipHash13 {
 public:
  explicit SipHash13(const HashKey& key = {}) : state_(key) {}
  void update(std::string_view data) {
    total_ += data.size();
    const char* p = data.data();
    size_t n = data.size();
    if (buffered_ > 0) {
      size_t take = std::min(n, size_t{8} - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < 8) return;
      state_.compress(buffer_);
      buffered_ = 0;
    }
    const char* const end = p + (n & ~size_t{7});
    for (; p != end; p += 8) state_.compress(p);
    buffered_ = n & 7;
    std::memcpy(buffer_, p, buffered_);
  }
  uint64_t finish() { return state_.finish(buffer_, buffered_, total_); }

 private:
  detail::SipState state_;
  char buffer_[8] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// SipHash-1-3 under its own key, for hash maps of text keys (transparent: any string-like key).
struct KeyedHash {
  using is_transparent = void;
  using is_avalanching = void;  // every output bit depends on every input bit: no remixing
  HashKey key;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(siphash13(s, key)); }
};

}  // namespace vek
