// Attention for a few new query positions against a long key-value cache, read once.
#pragma once

#include <cstdint>
#include <optional>

#include "vek-array/array.hpp"

namespace vek::array {

// softmax(q kᵀ · scale) v for q [B, Hq, L, D], keys [B, Hkv, S, D], values [B, Hkv, S, Dv]
// with Hq = r · Hkv: query head h uses key-value head h / r. The r query heads of a group and
// their L rows are computed together, so each key and value row is read once per group. Keys
// and values may be views with any batch, head and position strides (a cache with spare room)
// as long as their last axis is contiguous; they are read in place, in float32, bfloat16 or
// float16. With `causal_offset` set to a, query row i sees keys 0 … a + i only. The positions
// are cut into fixed blocks, so results do not depend on the thread count. Meant for small L
// (decode steps, short chunks): the per-task scores grow with r · L.
Array decode_attention(const Array& q, const Array& keys, const Array& values, float scale,
                       std::optional<int64_t> causal_offset = std::nullopt);

}  // namespace vek::array
