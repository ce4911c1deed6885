// Copies of a few bytes (keys, ids, names, digits) with a few loads and stores instead of a call;
// the writer's inline steps and its number layout share it. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vek::json {

// Copies `n` bytes from `s` to `d`, which do not overlap.
inline void copy_bytes(char* d, const char* s, size_t n) {
  auto pair = [&](auto word) {
    constexpr size_t k = sizeof word;
    decltype(word) head, tail;
    std::memcpy(&head, s, k);
    std::memcpy(&tail, s + n - k, k);
    std::memcpy(d, &head, k);
    std::memcpy(d + n - k, &tail, k);
  };
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n > 16) {
    struct Half {
      char b[16];
    };
    pair(Half{});
  } else if (n >= 8) {
    pair(uint64_t{});
  } else if (n >= 4) {
    pair(uint32_t{});
  } else if (n >= 2) {
    pair(uint16_t{});
  } else if (n == 1) {
    *d = *s;
  }
}

}  // namespace vek::json
