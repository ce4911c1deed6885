// The parts of the Qwen3 forward pass (qwen3.cpp), for the backend's own files and tests: the
// model over token ids, the feed-forward block with its expert routing, the key-value cache
// append, grouped attention and the causal mask.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vek-models/qwen3/qwen3.hpp"

namespace vek::backend {

// ids int32 [1, n] at `offset` -> hidden states [1, n, hidden] after the final norm; extends
// every layer's cache by n positions.
Array qwen3_model_forward(Qwen3Backend& backend, const Array& ids, uint64_t offset);
// `products`: the layer's resolved products, which a dense block runs; with `prefetch` (a decode
// step) each is followed by the fetch of the next one's weights.
Array qwen3_mlp_block(const Qwen3FeedForward& mlp, const Array& x, const Qwen3LayerProducts* products = nullptr,
                      bool prefetch = false);
// The experts one token goes to and their weights: the `k` most probable (ties to the lower
// index), weights renormalised to sum 1 when their sum is positive.
std::vector<std::pair<int64_t, float>> moe_route(std::span<const float> probs, size_t k);
// The layer's keys and values extended by n new positions [1, heads, n, head_dim]: views of
// the layer's stores, written in place where there is room; earlier arrays keep their values.
// On an error the cache stays as it was.
std::pair<Array, Array> kv_cache_append(Qwen3Layer& layer, const Array& keys, const Array& values);
// Views [1, heads, n, head_dim] of where the layer's next n keys and values go, when the cache
// has room for them in place; nothing otherwise. Once they are written there, kv_cache_commit
// hands them out with the cache, as kv_cache_append would.
std::optional<std::pair<Array, Array>> kv_cache_room(const Qwen3Layer& layer, int64_t n);
std::pair<Array, Array> kv_cache_commit(Qwen3Layer& layer, int64_t n);
// What kv_cache_commit(layer, n) will hand out, before the commit: for a cache with room.
std::pair<Array, Array> kv_cache_after(const Qwen3Layer& layer, int64_t n);
// softmax(q k^T * scale + mask) v for q [B, H, L, D] and keys, values [B, H / repeats, S, D]:
// query head h uses key-value head h / repeats, without copying the heads. The rows of q go
// `block_rows` at a time (by default as many as keep a block's scores near 64 MB). `causal`
// says the mask is causal_mask(L, S - L): each block then meets only the keys it can see.
Array grouped_attention(const Array& q, const Array& keys, const Array& values, int64_t repeats, float scale,
                        const std::optional<Array>& mask, int64_t block_rows = 0, bool causal = false);
// The additive causal mask [1, 1, n, offset + n] of n new positions after `offset` cached ones.
Array causal_mask(int64_t n, int64_t offset);

}  // namespace vek::backend
