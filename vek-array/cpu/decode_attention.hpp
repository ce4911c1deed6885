// Decode attention over a key-value cache: the job the operation describes, one task of it
// (run at the active level, see kernels.hpp) and the merge of a group's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vek-array/dtype.hpp"

namespace vek::array::cpu {

// Positions per task: enough work to hide the pool's overhead, small enough that a 4k cache
// gives several tasks per key-value head. Fixed, so results do not depend on the thread count.
inline constexpr int64_t kDecodeBlock = 256;

// softmax(q kᵀ · scale) v for the query rows of each key-value group. Task t covers group
// t / blocks (batch-major) and positions [(t % blocks) · kDecodeBlock, ...).
struct DecodeJob {
  const float* q;  // contiguous [B, Hq, L, D]
  const std::byte* k;
  const std::byte* v;
  Dtype kt, vt;        // float32, bfloat16 or float16
  int64_t kb, kh, ks;  // element strides of the keys: batch, head, position
  int64_t vb, vh, vs;
  int64_t B, Hq, Hkv, L, S, D, Dv, rep;
  float scale;
  bool causal;     // query row i sees keys 0 ... offset + i only
  int64_t offset;
  int64_t blocks;
  float* part;  // per task: max[R], sum[R], acc[R * Dv] with R = rep * L
  float* out;   // [B, Hq, L, Dv]
};

// A thread's buffers for its tasks: the scores of a task's rows, and its maxima, sums and
// output rows until they are handed over to the job's `part`.
struct DecodeScratch {
  std::vector<float> scores, acc;
};

// The blocks of group bg (batch-major) merged in block order into the output.
void decode_attention_merge(const DecodeJob& a, int64_t bg);

}  // namespace vek::array::cpu
