// The key-value cache of one attention layer, and the attention of a step's new positions over
// it: the query, key and value projections, the new keys and values written into the cache,
// and the attention through the decode kernel (a few new positions) or the blocked causal one
// (a prompt). For every decoder model; a cache serves one sequence, one step at a time, and is
// not safe to use from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vek-array/array.hpp"
#include "vek-array/linear.hpp"

namespace vek::array {

// Whether a step of `rows` new positions is a decode step: its attention reads the cache once
// per key-value group through the decode kernel, and its products are few-row ones whose
// weights are worth fetching ahead (prefetch_after_next_product). Longer steps (a prompt) take
// the blocked causal attention.
bool is_decode_step(int64_t rows);

struct CachedAttention;

// Keys and values [B, heads, positions, head_dim] of every position since the last clear.
// They are views of storage with spare room, so a step writes only its new positions, in
// place; every array handed out keeps its values whatever is appended later. Copies share the
// storage and stay sound: only the copy holding the longest view may append in place.
class KvCache {
 public:
  // Positions held (0 when empty).
  int64_t positions() const { return keys_ ? keys_->dim(2) : 0; }
  const std::optional<Array>& keys() const { return keys_; }
  const std::optional<Array>& values() const { return values_; }
  // Empties the cache and lets go of its storage.
  void clear();
  // The cache set to `keys` and `values` (any arrays of one shape [B, heads, positions,
  // head_dim]); the next append copies them into storage of its own unless they are this
  // cache's latest views.
  void assign(Array keys, Array values);
  // Keys and values extended by n new positions [B, heads, n, head_dim]; on an error (another
  // layout or dtype than the cache's) the cache stays as it was.
  std::pair<Array, Array> append(const Array& keys, const Array& values);
  // Views [B, heads, n, head_dim] of where the next n keys and values go, when the storage has
  // room for them in place; nothing otherwise. Once they are written there, commit(n) hands
  // them out with the cache, as append would; after(n) gives the same before the commit. Both
  // only after room(n) gave views.
  std::optional<std::pair<Array, Array>> room(int64_t n) const;
  std::pair<Array, Array> after(int64_t n) const;
  std::pair<Array, Array> commit(int64_t n);

 private:
  friend Array attend_with_cache(const CachedAttention& layer, KvCache& cache, const Array& x, int64_t offset);
  // Storage of keys or values; `used` positions of it have been handed out.
  struct Store {
    Array buffer;  // [B, heads, capacity, head_dim]
    int64_t used = 0;
  };
  static bool appends_in_place(const std::shared_ptr<Store>& store, const std::optional<Array>& cached, int64_t n);
  static Array append_positions(std::shared_ptr<Store>& store, const std::optional<Array>& cached, const Array& fresh);

  std::optional<Array> keys_, values_;
  std::shared_ptr<Store> key_store_, value_store_;
  // What a decode step's kernel threads fetch of the cache ahead of its attention.
  AttentionPrefetch prefetch_;
};

// One layer's self-attention as a step runs it. `qkv` holds the query, key and value
// projections in that order, over inputs [B, L, in]; `queries` and `keys` say how their heads
// are finished (norm and rotary embedding; the position offset is the step's); `next` is the
// product that follows the attention (the output projection), whose weights a decode step
// fetches meanwhile, or null. The groups must outlive every step and end_prefetches.
struct CachedAttention {
  const ProductGroup* qkv = nullptr;
  const ProductGroup* next = nullptr;
  int64_t heads = 0, kv_heads = 0, head_dim = 0;
  HeadSteps queries, keys;
  float scale = 1;
};

// The attention [B, heads, L, head_dim] of x [B, L, in] at positions offset ... offset + L - 1,
// each seeing the cached positions and the new ones up to its own; the new keys and values are
// appended to `cache` (a single position sees the whole cache whatever the offset; more than one
// must start right after it). The result keeps the queries' dtype.
Array attend_with_cache(const CachedAttention& layer, KvCache& cache, const Array& x, int64_t offset);

}  // namespace vek::array
