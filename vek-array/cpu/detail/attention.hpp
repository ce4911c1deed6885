// Blocked attention: scores for a block of query rows at a time, so memory grows with the
// block size times the key length, not with the square of the sequence.
#pragma once

#include <cstdint>

namespace vek::array::cpu {

inline constexpr int64_t kAttentionBlock = 64;

struct AttentionArgs {
  const float* q;  // [B, Hq, L, D] row-major
  const float* k;  // [B, Hkv, S, D]
  const float* v;  // [B, Hkv, S, Dv]
  float* out;      // [B, Hq, L, Dv]
  int64_t B, Hq, Hkv, L, S, D, Dv;
  float scale;
  // Additive mask element (b, h, i, j) at mask[b*mb + h*mh + i*mi + j*mj] (nullptr: none);
  // a boolean mask keeps where true.
  const float* mask_add = nullptr;
  const bool* mask_keep = nullptr;
  int64_t mb = 0, mh = 0, mi = 0, mj = 0;
  bool causal = false;
};

void attention(const AttentionArgs& a);

}  // namespace vek::array::cpu
