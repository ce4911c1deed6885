// The Qwen3 forward pass: layers of attention over the per-layer key-value cache and a dense
// or mixture-of-experts feed-forward block, the logits of the last position, and text
// embeddings. Built from array operations only.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>

#include "vek-array/ops.hpp"
#include "vek-models/qwen3/qwen3.hpp"
#include "vek-models/qwen3/qwen3_layers.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

std::unexpected<InferenceError> failed(std::string text) {
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

// Ids come from outside: one outside the table is an error, never a read elsewhere in it (a
// negative int32 would otherwise count from the end).
std::optional<Error> check_token_ids(const Array& ids, int64_t rows) {
  if (!ids.ok()) return ids.error();
  auto host = ar::astype(ids, ar::Dtype::int64).to_vector<int64_t>();
  if (!host) return host.error();
  for (int64_t id : *host) {
    if (id < 0 || id >= rows) {
      return Error(fmt::format("[embedding] token id {} is outside the embedding table of {} rows",
                               static_cast<uint32_t>(id), rows),
                   ErrorKind::value);
    }
  }
  return std::nullopt;
}

Array norm(const Array& x, const RmsNorm& n) { return ar::rms_norm(x, n.weight, n.eps); }

}  // namespace

InferenceResult<std::vector<uint32_t>> Qwen3Backend::encode(std::string_view text) const {
  auto ids = tokenizer.encode(text, true);
  if (!ids) return std::unexpected(InferenceError::tokenization(ids.error().message));
  return std::move(*ids);
}

InferenceResult<std::string> Qwen3Backend::decode(std::span<const uint32_t> ids) const {
  auto text = tokenizer.decode(ids, true);
  if (!text) return std::unexpected(InferenceError::tokenization(text.error().message));
  return std::move(*text);
}

std::optional<uint32_t> Qwen3Backend::token_id(std::string_view token) const { return tokenizer.token_to_id(token); }

void Qwen3Backend::clear_kv_cache() {
  for (auto& p : model.products) p.cache.clear();  // it holds the cache's memory
  for (auto& l : model.layers) {
    l.cached_keys.reset();
    l.cached_values.reset();
    l.key_store.reset();
    l.value_store.reset();
  }
}

uint64_t Qwen3Backend::cached_positions() const {
  if (model.layers.empty() || !model.layers[0].cached_keys) return 0;
  return static_cast<uint64_t>(model.layers[0].cached_keys->dim(2));
}

namespace {

// Whether `n` positions after `cached` can be written into `store` where they lie: `cached` is
// the longest view of the store handed out so far, of its heads and dtype, and there is room.
bool appends_in_place(const std::optional<Qwen3Layer::CacheStore>& store, const std::optional<Array>& cached,
                      int64_t heads, int64_t n, ar::Dtype dtype) {
  if (!store || !cached) return false;
  const int64_t p = cached->dim(2);
  return store->used == p && store->buffer.dim(2) >= p + n && store->buffer.dim(1) == heads &&
         store->buffer.dtype() == dtype && cached->buffer() == store->buffer.buffer() &&
         cached->offset() == store->buffer.offset();
}

// `cached` extended by `fresh` along the position axis, as a view of `store`: the new positions
// are written in place when `cached` is the longest view of the store handed out so far and
// there is room; otherwise the store is made anew with spare room and the positions copied.
Array append_positions(std::optional<Qwen3Layer::CacheStore>& store, const std::optional<Array>& cached,
                       const Array& fresh) {
  if (!fresh.ok()) return fresh;
  if (fresh.ndim() != 4) return Array::failed(Error("[kv_cache] keys and values must be [1, heads, n, head_dim]", ErrorKind::value));
  const int64_t heads = fresh.dim(1), n = fresh.dim(2), d = fresh.dim(3);
  const int64_t p = cached ? cached->dim(2) : 0;
  if (cached && (cached->dim(1) != heads || cached->dim(3) != d || cached->dtype() != fresh.dtype())) {
    return Array::failed(Error(fmt::format("[kv_cache] cannot append {} {} to a cache of {} {}",
                                           ar::dtype_name(fresh.dtype()), ar::shape_text(fresh.shape()),
                                           ar::dtype_name(cached->dtype()), ar::shape_text(cached->shape())),
                               ErrorKind::value));
  }
  const int64_t need = p + n;
  if (!appends_in_place(store, cached, heads, n, fresh.dtype())) {
    const int64_t cap = need + std::max<int64_t>(256, need / 4);
    // Positions arrive one at a time, each touching every head's row: mapped up front, the
    // store takes no page fault per position.
    Array buf = Array::allocate_resident(fresh.dtype(), {1, heads, cap, d});
    if (!buf.ok()) return buf;
    if (p > 0) {
      if (auto e = ar::write_slice(buf, *cached, {0, 0, 0, 0})) return Array::failed(*e);
    }
    store = Qwen3Layer::CacheStore{buf, p};
  }
  // Only positions no view has seen are written, so every array handed out keeps its values.
  if (auto e = ar::write_slice(store->buffer, fresh, {0, 0, p, 0})) return Array::failed(*e);
  store->used = need;
  return ar::slice_axis(store->buffer, 2, 0, need);
}

}  // namespace

std::pair<Array, Array> kv_cache_append(Qwen3Layer& layer, const Array& keys, const Array& values) {
  auto key_store = layer.key_store;
  auto value_store = layer.value_store;
  Array k = append_positions(key_store, layer.cached_keys, keys);
  Array v = append_positions(value_store, layer.cached_values, values);
  if (!k.ok() || !v.ok()) return {k, v};  // the cache stays as it was
  layer.key_store = std::move(key_store);
  layer.value_store = std::move(value_store);
  layer.cached_keys = k;
  layer.cached_values = v;
  return {k, v};
}

std::optional<std::pair<Array, Array>> kv_cache_room(const Qwen3Layer& layer, int64_t n) {
  const auto& keys = layer.cached_keys;
  const auto& values = layer.cached_values;
  if (!keys || !values || !appends_in_place(layer.key_store, keys, keys->dim(1), n, keys->dtype()) ||
      !appends_in_place(layer.value_store, values, values->dim(1), n, values->dtype()))
    return std::nullopt;
  const int64_t p = keys->dim(2);
  return std::pair{ar::slice_axis(layer.key_store->buffer, 2, p, p + n), ar::slice_axis(layer.value_store->buffer, 2, p, p + n)};
}

std::pair<Array, Array> kv_cache_after(const Qwen3Layer& layer, int64_t n) {
  return {ar::slice_axis(layer.key_store->buffer, 2, 0, layer.key_store->used + n),
          ar::slice_axis(layer.value_store->buffer, 2, 0, layer.value_store->used + n)};
}

std::pair<Array, Array> kv_cache_commit(Qwen3Layer& layer, int64_t n) {
  std::tie(layer.cached_keys, layer.cached_values) = kv_cache_after(layer, n);
  layer.key_store->used += n;
  layer.value_store->used += n;
  return {*layer.cached_keys, *layer.cached_values};
}

Array causal_mask(int64_t n, int64_t offset) {
  const int64_t cols = offset + n;
  std::vector<float> m(static_cast<size_t>(n * cols), 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = offset + i + 1; j < cols; ++j) m[static_cast<size_t>(i * cols + j)] = -std::numeric_limits<float>::infinity();
  }
  return Array::from_vector(std::move(m), {1, 1, n, cols});
}

std::vector<std::pair<int64_t, float>> moe_route(std::span<const float> probs, size_t k) {
  std::vector<int64_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return probs[a] > probs[b]; });
  k = std::min(k, order.size());
  std::vector<std::pair<int64_t, float>> out;
  float sum = 0;
  for (size_t j = 0; j < k; ++j) {
    out.emplace_back(order[j], probs[order[j]]);
    sum += probs[order[j]];
  }
  if (sum > 0) {
    for (auto& [_, w] : out) w /= sum;
  }
  return out;
}

Array qwen3_mlp_block(const Qwen3FeedForward& mlp, const Array& x, const Qwen3LayerProducts* products, bool prefetch) {
  if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&mlp.kind)) {
    if (!products) {
      const QLinear* gate_up[] = {&d->gate_proj, &d->up_proj};
      auto gu = array::qlinear_forward_all(gate_up, x);
      return array::qlinear_forward(d->down_proj, ar::multiply(ar::activations::silu(gu[0]), gu[1]));
    }
    if (prefetch) array::prefetch_after_next_product(products->down);
    Array gated = products->gate_up.forward_gated(x);
    if (prefetch && products->next_qkv) array::prefetch_after_next_product(*products->next_qkv);
    return products->down.forward(gated)[0];
  }
  const auto& e = std::get<Qwen3FeedForward::MoE>(mlp.kind);
  if (!x.ok()) return x;
  Array probs = ar::astype(ar::softmax(array::qlinear_forward(e.gate, x), {-1}, false), ar::Dtype::float32);
  auto host = probs.to_vector<float>();
  if (!host) return Array::failed(host.error());
  const int64_t tokens = x.dim(0), hidden = x.dim(1);
  const int64_t n_exp = static_cast<int64_t>(e.num_experts);
  if (probs.ndim() != 2 || probs.dim(1) != n_exp) {
    return Array::failed(Error(fmt::format("[moe] the router gives {} columns for {} experts",
                                           probs.ndim() == 2 ? probs.dim(1) : 0, n_exp),
                               ErrorKind::value));
  }
  const size_t k = static_cast<size_t>(e.num_experts_per_tok);
  std::vector<Array> rows;
  rows.reserve(static_cast<size_t>(tokens));
  for (int64_t t = 0; t < tokens; ++t) {
    auto chosen = moe_route(std::span<const float>(host->data() + t * n_exp, static_cast<size_t>(n_exp)), k);
    Array xt = ar::slice_axis(x, 0, t, t + 1);
    Array acc = ar::zeros({1, hidden}, ar::Dtype::float32);
    for (auto [ex, w] : chosen) {
      Array g = array::expert_qmatmul(e.gate_proj, xt, ex);
      Array u = array::expert_qmatmul(e.up_proj, xt, ex);
      Array d = array::expert_qmatmul(e.down_proj, ar::multiply(ar::activations::silu(g), u), ex);
      acc = ar::add(acc, ar::multiply(d, Array(w)));
    }
    rows.push_back(std::move(acc));
  }
  if (rows.empty()) return ar::zeros({0, hidden}, ar::Dtype::float32);
  return ar::concatenate(rows, 0);
}

namespace {

// softmax(q k^T * scale + mask) v for one block of query rows (see grouped_attention).
Array attention_block(const Array& q, const Array& keys, const Array& values, int64_t repeats, float scale,
                      const std::optional<Array>& mask) {
  const ar::Shape qs = q.shape();  // [B, H, L, D]
  const int64_t B = qs[0], H = qs[1], L = qs[2], D = qs[3], S = keys.dim(2), KV = H / repeats;
  // Query heads kv * r ... kv * r + r - 1 share key-value head kv: the r query blocks of one
  // group stack into one matrix against that head's keys.
  Array qg = ar::reshape(q, {B, KV, repeats * L, D});
  Array s = ar::multiply(ar::matmul(qg, ar::transpose(keys, {0, 1, 3, 2})), Array(scale));
  if (mask) s = ar::reshape(ar::add(ar::reshape(s, {B, KV, repeats, L, S}), ar::expand_dims(*mask, 2)), {B, KV, repeats * L, S});
  Array o = ar::matmul(ar::softmax(s, {-1}, false), values);
  // The float32 scale and mask promote the scores; the result keeps the queries' dtype, as the
  // decode kernel's does, so a cache written after a prefill has one dtype.
  return ar::astype(ar::reshape(o, {B, H, L, D}), q.dtype());
}

// Bytes of float32 scores one block of query rows may hold.
constexpr int64_t kScoreBytes = int64_t{64} << 20;

}  // namespace

Array grouped_attention(const Array& q, const Array& keys, const Array& values, int64_t repeats, float scale,
                        const std::optional<Array>& mask, int64_t block_rows, bool causal) {
  if (!q.ok()) return q;
  if (!keys.ok()) return keys;
  const int64_t H = q.dim(1), L = q.dim(2), S = keys.dim(2);
  // A long prefill's scores, heads x rows x keys, would take gigabytes at once: the rows go in
  // blocks, each block's scores within kScoreBytes.
  if (block_rows <= 0) block_rows = std::max<int64_t>(16, kScoreBytes / (H * std::max<int64_t>(S, 1) * 4));
  const bool row_mask = !mask || (mask->ndim() == 4 && mask->dim(2) == L && mask->dim(3) == S);
  if (L <= block_rows || !row_mask) return attention_block(q, keys, values, repeats, scale, mask);
  std::vector<Array> blocks;
  for (int64_t l0 = 0; l0 < L; l0 += block_rows) {
    const int64_t l1 = std::min(L, l0 + block_rows);
    // Under a causal mask no row of the block sees a key past its last row's position.
    const int64_t seen = causal && mask && S >= L ? S - L + l1 : S;
    std::optional<Array> m;
    if (mask) m = ar::slice_axis(ar::slice_axis(*mask, 2, l0, l1), 3, 0, seen);
    blocks.push_back(attention_block(ar::slice_axis(q, 2, l0, l1), ar::slice_axis(keys, 2, 0, seen),
                                     ar::slice_axis(values, 2, 0, seen), repeats, scale, m));
  }
  return ar::concatenate(blocks, 2);
}

namespace {

// Up to this many new positions go through the decode attention kernel.
constexpr int64_t kDecodeRows = 16;

// Each layer's product jobs, resolved for the steps to come (the feed-forward ones of dense
// layers only).
void build_products(Qwen3Model& m) {
  m.products.assign(m.layers.size(), {});
  m.products_of = m.layers.data();
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const Qwen3Layer& l = m.layers[i];
    const QLinear* qkv[] = {&l.self_attn.q_proj, &l.self_attn.k_proj, &l.self_attn.v_proj};
    const QLinear* o[] = {&l.self_attn.o_proj};
    Qwen3LayerProducts& p = m.products[i];
    // One key-value group's query, key and value heads to each thread's share.
    p.qkv = array::ProductGroup(qkv, static_cast<int64_t>(l.num_key_value_heads));
    p.o = array::ProductGroup(o);
    if (i > 0) m.products[i - 1].next_qkv = &p.qkv;
    if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&l.mlp.kind)) {
      const QLinear* gate_up[] = {&d->gate_proj, &d->up_proj};
      const QLinear* down[] = {&d->down_proj};
      p.gate_up = array::ProductGroup(gate_up);
      p.down = array::ProductGroup(down);
    }
  }
}

// Ends the step's prefetches however the step returns, so nothing reads the weights after it.
struct PrefetchesEnd {
  ~PrefetchesEnd() { array::end_prefetches(); }
};

// The layer's attention over x [B, L, hidden] at positions from `a`: [B, heads, L, head_dim].
// The new positions' keys and values go straight into the cache's room where it has some; a
// decode step over a short cache then takes its attention within the qkv product, each
// key-value group's as soon as its heads are finished. `mask` is made at its first use.
Array self_attention(Qwen3Layer& layer, Qwen3LayerProducts& products, const Array& x, int64_t a, bool decode,
                     std::optional<Array>& mask) {
  const int64_t B = x.dim(0), L = x.dim(1);
  const int64_t H = static_cast<int64_t>(layer.num_attention_heads);
  const int64_t KV = static_cast<int64_t>(layer.num_key_value_heads);
  const int64_t D = static_cast<int64_t>(layer.head_dim);
  std::optional<std::pair<Array, Array>> room = kv_cache_room(layer, L);
  const bool in_product = decode && room && (L == 1 || layer.cached_keys->dim(2) == a) &&
                          array::attention_fits_product(layer.cached_keys->dim(2) + L);
  // A decode step is short serial work between products: the weights of each next product are
  // fetched by the kernel threads meanwhile.
  if (in_product) {
    array::prefetch_after_next_product(products.o);
  } else if (decode) {
    // The attention job after the qkv product reads this layer's whole cache from memory.
    if (layer.cached_keys && layer.cached_values) {
      products.cache.set(*layer.cached_keys, *layer.cached_values, L);
    } else {
      products.cache.clear();
    }
    array::prefetch_after_next_product(products.o, products.cache);
  }
  // Queries and keys normalised per head, then rotated to their positions.
  auto heads = [&](const std::optional<RmsNorm>& n) {
    array::HeadSteps s{.head_dim = D, .rope_dims = static_cast<int>(layer.rope->head_dim),
                       .base = layer.rope->rope_theta, .offset = a};
    if (n) s.normalise = true, s.norm_weight = &n->weight, s.eps = n->eps;
    return s;
  };
  const array::HeadSteps q_steps = heads(layer.self_attn.q_norm);
  array::HeadSteps k_steps = heads(layer.self_attn.k_norm), v_steps{.head_dim = D};
  if (room) k_steps.into = &room->first, v_steps.into = &room->second;
  const array::HeadSteps* steps[] = {&q_steps, &k_steps, room ? &v_steps : nullptr};
  const float scale = 1.0f / std::sqrt(static_cast<float>(layer.head_dim));
  // A single token sees the whole cache; a chunk's limit is the mask's (row i sees a + i).
  const std::optional<int64_t> limit = L == 1 ? std::nullopt : std::optional<int64_t>(a);
  if (in_product) {
    auto [K, V] = kv_cache_after(layer, L);
    array::AttentionAfterHeads attention{.keys = std::move(K), .values = std::move(V), .scale = scale,
                                         .causal_offset = limit, .out = {}};
    for (const Array& y : products.qkv.forward(x, steps, attention))
      if (!y.ok()) return y;
    kv_cache_commit(layer, L);
    return std::move(attention.out);
  }
  auto qkv = products.qkv.forward(x, steps);
  Array q = ar::transpose(ar::reshape(qkv[0], {B, L, H, D}), {0, 2, 1, 3});
  Array k = ar::transpose(ar::reshape(qkv[1], {B, L, KV, D}), {0, 2, 1, 3});
  Array v = ar::transpose(ar::reshape(qkv[2], {B, L, KV, D}), {0, 2, 1, 3});
  if (!q.ok()) return q;
  if (!k.ok()) return k;
  if (!v.ok()) return v;
  auto [K, V] = room ? kv_cache_commit(layer, L) : kv_cache_append(layer, k, v);
  if (decode && (L == 1 || (K.ok() && K.dim(2) == a + L))) {
    // The qkv job's trail seldom gets past the cache to the o share before this job starts.
    array::prefetch_after_next_product(products.o);
    return ar::decode_attention(q, K, V, scale, limit);
  }
  if (L >= 2 && !mask) mask = causal_mask(L, a);
  return grouped_attention(q, K, V, H / KV, scale, mask, 0, true);
}

}  // namespace

Array qwen3_model_forward(Qwen3Backend& backend, const Array& ids, uint64_t offset) {
  Qwen3Model& m = backend.model;
  if (auto bad = check_token_ids(ids, m.embed_tokens.weight.dim(0))) return Array::failed(*bad);
  Array h = array::embedding_forward(m.embed_tokens, ids);
  if (!h.ok()) return h;
  const int64_t n = ids.dim(1);
  const int64_t a = static_cast<int64_t>(offset);
  // Decode steps and short chunks read the cache once per key-value group with the causal
  // limit applied in the kernel; longer runs (prefill) use the stacked products and the mask.
  const bool decode = n <= kDecodeRows;
  std::optional<Array> mask;  // made at its first use
  if (m.products_of != m.layers.data() || m.products.size() != m.layers.size()) build_products(m);
  const PrefetchesEnd prefetches_end;
  // Each block adds to the residual stream h, then the next block (or the final norm) takes h
  // normalised; the two come from one pass.
  Array x = m.layers.empty() ? h : norm(h, m.layers[0].input_layernorm);
  for (size_t li = 0; li < m.layers.size(); ++li) {
    Qwen3Layer& layer = m.layers[li];
    Qwen3LayerProducts& products = m.products[li];
    const bool dense = std::holds_alternative<Qwen3FeedForward::Dense>(layer.mlp.kind);
    Array r = h;
    if (!x.ok()) return x;
    const int64_t B = x.dim(0), L = x.dim(1);
    const int64_t H = static_cast<int64_t>(layer.num_attention_heads);
    const int64_t D = static_cast<int64_t>(layer.head_dim);
    Array o = self_attention(layer, products, x, a, decode, mask);
    if (decode) array::prefetch_after_next_product(products.gate_up);
    o = ar::reshape(ar::transpose(o, {0, 2, 1, 3}), {B, L, H * D});
    o = products.o.forward(o)[0];
    std::tie(h, x) = ar::add_rms_norm(r, o, layer.post_attention_layernorm.weight, layer.post_attention_layernorm.eps);
    r = h;
    Array f;
    if (dense) {
      f = qwen3_mlp_block(layer.mlp, x, &products, decode);
    } else {
      if (!x.ok()) return x;
      f = ar::reshape(qwen3_mlp_block(layer.mlp, ar::reshape(x, {B * L, x.dim(2)}), nullptr), x.shape());
    }
    const RmsNorm& next = li + 1 < m.layers.size() ? m.layers[li + 1].input_layernorm : m.norm;
    std::tie(h, x) = ar::add_rms_norm(r, f, next.weight, next.eps);
    if (!h.ok()) return h;
  }
  return m.layers.empty() ? norm(h, m.norm) : x;
}

namespace {

Array ids_array(std::span<const uint32_t> ids) {
  std::vector<int32_t> v(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) v[i] = static_cast<int32_t>(ids[i]);
  return Array::from_vector(std::move(v), {1, static_cast<int64_t>(ids.size())});
}

}  // namespace

InferenceResult<std::vector<float>> qwen3_forward(Qwen3Backend& backend, std::span<const uint32_t> ids, uint64_t offset) {
  if (ids.empty()) return failed("forward: no token ids to run");
  Array h = qwen3_model_forward(backend, ids_array(ids), offset);
  if (!h.ok()) return failed(fmt::format("forward: {}", h.error().message));
  // Only the last position's logits are returned, so only its row goes through the output
  // projection (rows are independent; the other n - 1 rows of vocabulary-wide products are waste).
  const int64_t n = h.dim(1);
  const QLinear* head[] = {&backend.model.lm_head};
  Array logits = array::ProductGroup(head).forward(ar::slice_axis(h, 1, n - 1, n))[0];
  if (!logits.ok()) return failed(fmt::format("forward: {}", logits.error().message));
  Array last = ar::reshape(logits, {-1});
  if (!last.ok()) return failed(fmt::format("reshape logits: {}", last.error().message));
  if (auto r = ar::eval(last); !r) return failed(fmt::format("eval logits: {}", r.error().message));
  auto host = ar::float_values(last);
  if (!host) return failed(fmt::format("eval logits: {}", host.error().message));
  return std::move(*host);
}

InferenceResult<std::vector<float>> qwen3_forward_hidden(Qwen3Backend& backend, std::string_view text) {
  backend.clear_kv_cache();
  auto ids = backend.encode(text);
  if (!ids) return std::unexpected(ids.error());
  const size_t hidden = static_cast<size_t>(backend.config.hidden_size);
  if (ids->empty()) return std::vector<float>(hidden, 0.0f);
  Array h = qwen3_model_forward(backend, ids_array(*ids), 0);
  if (!h.ok()) return failed(fmt::format("forward_hidden: {}", h.error().message));
  const int64_t n = h.dim(1);
  Array last = ar::reshape(ar::slice_axis(h, 1, n - 1, n), {-1});
  if (!last.ok()) return failed(fmt::format("reshape: {}", last.error().message));
  if (auto r = ar::eval(last); !r) return failed(fmt::format("eval: {}", r.error().message));
  auto v = ar::float_values(last);
  if (!v) return failed(fmt::format("eval: {}", v.error().message));
  float s = 0;
  for (float x : *v) s += x * x;
  if (s > 0) {
    const float norm = std::sqrt(s);
    for (auto& x : *v) x /= norm;
  }
  return std::move(*v);
}

}  // namespace vek::backend
