// Decode attention over a key-value cache: the job the operation describes, one task of it
// (run at the active level, see kernels.hpp) and the merge of a group's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vek-array/detail/dtype.hpp"

namespace vek::array::cpu {

// Positions per task: enough work to hide the pool's overhead, small enough that a 4k cache
// gives several tasks per key-value head. Fixed, so results do not depend on the thread count.
inline constexpr int64_t kDecodeBlock = 256;

// The position blocks of a job over S positions.
inline int64_t decode_blocks(int64_t S) { return (S + kDecodeBlock - 1) / kDecodeBlock; }

// What task t of a job of `blocks` blocks per group covers: batch b, key-value head g and
// positions [j0, j1) of S.
struct DecodeSpan {
  int64_t b, g, j0, j1;
};
inline DecodeSpan decode_span(int64_t t, int64_t blocks, int64_t Hkv, int64_t S) {
  const int64_t bg = t / blocks, j0 = (t % blocks) * kDecodeBlock;
  return {bg / Hkv, bg % Hkv, j0, j0 + kDecodeBlock < S ? j0 + kDecodeBlock : S};
}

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

// The blocks of group bg (batch-major) merged in block order into the output: from the job's
// `part`, or from `first`, the group's parts laid out as there (a group of one block merges in
// its task).
void decode_attention_merge(const DecodeJob& a, int64_t bg);
void decode_attention_merge(const DecodeJob& a, int64_t bg, const float* first);

// A decode attention job run group by group inside the product that finishes its queries, keys
// and values (QHeadGroups): the thread that finishes a key-value group's last head converts the
// group's queries, as the product stored them ([B, L, Hq * D] of `q_dtype`), into the job's
// float32 queries and runs the group's task. The job's `q` is `queries`, and its cache is of
// one block per group (decode_blocks(S) == 1), so each group's task merges itself.
struct DecodeAfterHeads {
  DecodeJob job;
  float* queries;  // [B, Hq, L, D]
  const std::byte* q_heads;
  Dtype q_dtype;
};
// The QHeadGroups step for a DecodeAfterHeads.
void decode_attention_group(const void* after_heads, int64_t group);

// The rows of a cache a decode attention job over S positions reads, as they lie.
struct DecodeCache {
  const std::byte* k;
  const std::byte* v;
  size_t k_item, v_item;     // bytes per element
  int64_t kb, kh, ks;        // element strides of the keys: batch, head, position
  int64_t vb, vh, vs;
  int64_t B, Hkv, D, Dv;
  int64_t cached;  // positions there now
  int64_t S;       // positions the job will read: the cached ones and those still to come
};

class TrailStop;
// Loads the cached rows of share `part` of `parts` of that job's tasks, as the thread pool
// shares them out, into this thread's caches; gives up once stop() turns true.
void warm_decode_share(const DecodeCache& c, int64_t part, int64_t parts, const TrailStop& stop);

}  // namespace vek::array::cpu
