// The key-value cache's storage with spare room, and the planning of a step's attention over it.
#include "vek-array/kv_cache.hpp"

#include <algorithm>

#include "vek-array/detail/errors.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {

namespace {

// Up to this many new positions go through the decode attention kernel.
constexpr int64_t kDecodeRows = 16;

}  // namespace

bool is_decode_step(int64_t rows) { return rows <= kDecodeRows; }

void KvCache::clear() { *this = KvCache(); }

void KvCache::assign(Array keys, Array values) {
  keys_ = std::move(keys);
  values_ = std::move(values);
}

// Whether `n` positions after `cached` can be written into `store` where they lie: `cached` is
// the longest view of the store handed out so far, and there is room.
bool KvCache::appends_in_place(const std::shared_ptr<Store>& store, const std::optional<Array>& cached, int64_t n) {
  if (!store || !cached) return false;
  const int64_t p = cached->dim(2);
  return store->used == p && store->buffer.dim(2) >= p + n && cached->buffer() == store->buffer.buffer() &&
         cached->offset() == store->buffer.offset();
}

// `cached` extended by `fresh` along the position axis, as a view of `store`: the new positions
// are written in place when `cached` is the longest view of the store handed out so far and
// there is room; otherwise the store is made anew with spare room and the positions copied.
Array KvCache::append_positions(std::shared_ptr<Store>& store, const std::optional<Array>& cached, const Array& fresh) {
  if (!fresh.ok()) return fresh;
  if (fresh.ndim() != 4) return Array::failed(err::kv_layout());
  const int64_t batch = fresh.dim(0), heads = fresh.dim(1), n = fresh.dim(2), d = fresh.dim(3);
  const int64_t p = cached ? cached->dim(2) : 0;
  if (cached && (cached->ndim() != 4 || cached->dim(0) != batch || cached->dim(1) != heads || cached->dim(3) != d ||
                 cached->dtype() != fresh.dtype())) {
    return Array::failed(err::kv_append(fresh, *cached));
  }
  const int64_t need = p + n;
  if (!appends_in_place(store, cached, n)) {
    const int64_t cap = need + std::max<int64_t>(256, need / 4);
    // Positions arrive one at a time, each touching every head's row: mapped up front, the
    // store takes no page fault per position.
    Array buf = Array::allocate_resident(fresh.dtype(), {batch, heads, cap, d});
    if (!buf.ok()) return buf;
    if (p > 0) {
      if (auto e = write_slice(buf, *cached, {0, 0, 0, 0})) return Array::failed(*e);
    }
    store = std::make_shared<Store>(Store{buf, p});
  }
  // Only positions no view has seen are written, so every array handed out keeps its values.
  if (auto e = write_slice(store->buffer, fresh, {0, 0, p, 0})) return Array::failed(*e);
  store->used = need;
  return slice_axis(store->buffer, 2, 0, need);
}

std::pair<Array, Array> KvCache::append(const Array& keys, const Array& values) {
  // New stores are made aside, so a failure leaves the cache as it was. Positions written in
  // place before a failure count as handed out: the next append makes a new store rather than
  // write under a view someone may hold.
  auto key_store = key_store_;
  auto value_store = value_store_;
  Array k = append_positions(key_store, keys_, keys);
  Array v = k.ok() ? append_positions(value_store, values_, values) : k;
  if (!k.ok() || !v.ok()) return {k, v};
  key_store_ = std::move(key_store);
  value_store_ = std::move(value_store);
  keys_ = k;
  values_ = v;
  return {k, v};
}

std::optional<std::pair<Array, Array>> KvCache::room(int64_t n) const {
  if (!keys_ || !values_ || !appends_in_place(key_store_, keys_, n) || !appends_in_place(value_store_, values_, n))
    return std::nullopt;
  const int64_t p = keys_->dim(2);
  return std::pair{slice_axis(key_store_->buffer, 2, p, p + n), slice_axis(value_store_->buffer, 2, p, p + n)};
}

std::pair<Array, Array> KvCache::after(int64_t n) const {
  return {slice_axis(key_store_->buffer, 2, 0, key_store_->used + n),
          slice_axis(value_store_->buffer, 2, 0, value_store_->used + n)};
}

std::pair<Array, Array> KvCache::commit(int64_t n) {
  std::tie(keys_, values_) = after(n);
  key_store_->used += n;
  value_store_->used += n;
  return {*keys_, *values_};
}

Array attend_with_cache(const CachedAttention& layer, KvCache& cache, const Array& x, int64_t offset) {
  if (!x.ok()) return x;
  if (x.ndim() != 3 || layer.qkv == nullptr) return Array::failed(err::attention_input(x.shape()));
  const int64_t B = x.dim(0), L = x.dim(1), H = layer.heads, KV = layer.kv_heads, D = layer.head_dim;
  const bool decode = is_decode_step(L);
  // The new positions' keys and values go straight into the cache's room where it has some; a
  // decode step over a short cache then takes its attention within the qkv product, each
  // key-value group's as soon as its heads are finished.
  const int64_t cached = cache.positions();
  // A single position sees the whole cache; more must follow it, or their causal limits would
  // not be where the queries' positions are. Refused before the cache changes.
  if (L >= 2 && cached != offset) return Array::failed(err::attention_offset(L, offset, cached));
  std::optional<std::pair<Array, Array>> room = cache.room(L);
  const bool in_product = decode && room && attention_fits_product(cached + L);
  // A decode step is short serial work between products: the weights of the next product are
  // fetched by the kernel threads meanwhile.
  if (in_product) {
    if (layer.next) prefetch_after_next_product(*layer.next);
  } else if (decode) {
    // The attention job after the qkv product reads the whole cache from memory.
    if (cache.keys_ && cache.values_) {
      cache.prefetch_.set(*cache.keys_, *cache.values_, L);
    } else {
      cache.prefetch_.clear();
    }
    if (layer.next) prefetch_after_next_product(*layer.next, cache.prefetch_);
  }
  HeadSteps q_steps = layer.queries, k_steps = layer.keys, v_steps{.head_dim = D};
  q_steps.offset = k_steps.offset = offset;
  if (room) k_steps.into = &room->first, v_steps.into = &room->second;
  const HeadSteps* steps[] = {&q_steps, &k_steps, room ? &v_steps : nullptr};
  // A single position sees the whole cache; a chunk's row i sees positions up to offset + i.
  const std::optional<int64_t> limit = L == 1 ? std::nullopt : std::optional<int64_t>(offset);
  if (in_product) {
    auto [K, V] = cache.after(L);
    AttentionAfterHeads attention{.keys = std::move(K), .values = std::move(V), .scale = layer.scale,
                                  .causal_offset = limit, .out = {}};
    for (const Array& y : layer.qkv->forward(x, steps, attention))
      if (!y.ok()) return y;
    cache.commit(L);
    return std::move(attention.out);
  }
  auto qkv = layer.qkv->forward(x, steps);
  Array q = transpose(reshape(qkv[0], {B, L, H, D}), {0, 2, 1, 3});
  Array k = transpose(reshape(qkv[1], {B, L, KV, D}), {0, 2, 1, 3});
  Array v = transpose(reshape(qkv[2], {B, L, KV, D}), {0, 2, 1, 3});
  if (!q.ok()) return q;
  if (!k.ok()) return k;
  if (!v.ok()) return v;
  auto [K, V] = room ? cache.commit(L) : cache.append(k, v);
  if (!K.ok()) return K;
  if (!V.ok()) return V;
  if (decode) {
    // The qkv job's trail seldom gets past the cache to the next share before this job starts.
    if (layer.next) prefetch_after_next_product(*layer.next);
    return decode_attention(q, K, V, layer.scale, limit);
  }
  // The result keeps the queries' dtype, as the decode kernel's does, so a cache written after
  // a prompt has one dtype.
  return astype(scaled_dot_product_attention(q, K, V, layer.scale, std::nullopt, true), q.dtype());
}

}  // namespace vek::array
