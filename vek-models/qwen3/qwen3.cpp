// The Qwen3 forward pass: layers of attention over the per-layer key-value cache and a dense
// or mixture-of-experts feed-forward block, the logits of the last position, and text
// embeddings. Built from array operations only.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <tuple>

#include "vek-array/ops.hpp"
#include "vek-models/qwen3/detail/qwen3_layers.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

using inference::failed;

// Ids come from outside: one outside the table is an error, never a read elsewhere in it (a
// negative int32 would otherwise count from the end).
std::optional<Error> check_token_ids(const Array& ids, int64_t rows) {
  // An array that already failed passes on its own error, so the caller sees the original cause
  // and not a complaint about ids.
  if (!ids.ok()) return ids.error();
  auto host = ar::astype(ids, ar::Dtype::int64).to_vector<int64_t>();
  if (!host) return host.error();
  for (int64_t id : *host) {
    if (id < 0 || id >= rows) {
      // The id is printed unsigned, which undoes the wrap made in ids_array: a caller's 4294967295
      // arrives here as -1 and is reported as 4294967295.
      return Error(fmt::format("[embedding] token id {} is outside the embedding table of {} rows",
                               static_cast<uint32_t>(id), rows),
                   ErrorKind::value);
    }
  }
  return std::nullopt;
}

Array norm(const Array& x, const RmsNorm& n) { return ar::rms_norm(x, n.weight, n.eps); }

}  // namespace

// Tokenizer errors get the tokenization kind here, which keeps them apart from the inference
// failures of the forward pass.
InferenceResult<std::vector<uint32_t>> Qwen3Backend::encode(std::string_view text) const {
  auto ids = tokenizer.encode(text, true);
  if (!ids) return std::unexpected(InferenceError::from(InferenceError::Kind::tokenization, ids.error()));
  return std::move(*ids);
}

InferenceResult<std::string> Qwen3Backend::decode(std::span<const uint32_t> ids) const {
  auto text = tokenizer.decode(ids, true);
  if (!text) return std::unexpected(InferenceError::from(InferenceError::Kind::tokenization, text.error()));
  return std::move(*text);
}

std::optional<uint32_t> Qwen3Backend::token_id(std::string_view token) const { return tokenizer.token_to_id(token); }

// Must run before an unrelated sequence is started at offset 0; otherwise its tokens would attend
// to the keys and values of the previous one.
void Qwen3Backend::clear_kv_cache() {
  for (auto& l : model.layers) l.cache.clear();
}

// Layer 0 can speak for the whole model because a completed forward pass extends every layer's
// cache by the same number of positions.
uint64_t Qwen3Backend::cached_positions() const {
  return model.layers.empty() ? 0 : static_cast<uint64_t>(model.layers[0].cache.positions());
}

// For probabilities {0.1, 0.4, 0.4, 0.1} and k = 2 the order becomes 1, 2, 0, 3; experts 1 and 2
// are taken with a sum of 0.8, and each ends with weight 0.5.
std::vector<std::pair<int64_t, float>> moe_route(std::span<const float> probs, size_t k) {
  std::vector<int64_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort has to be stable: the indices start in ascending order, and that is what sends ties
  // to the lower index.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return probs[a] > probs[b]; });
  // Asking for more experts than there are takes them all instead of reading past the end of the
  // order.
  k = std::min(k, order.size());
  std::vector<std::pair<int64_t, float>> out;
  float sum = 0;
  for (size_t j = 0; j < k; ++j) {
    out.emplace_back(order[j], probs[order[j]]);
    sum += probs[order[j]];
  }
  // With a sum of zero the division would turn the weights into NaN, so they are left as they are.
  if (sum > 0) {
    for (auto& [_, w] : out) w /= sum;
  }
  return out;
}

// A dense block runs either its separate projections or, given `products`, the prepared groups for
// the same layer. The expert path uses neither `products` nor `prefetch` and needs x as [tokens,
// hidden].
Array qwen3_mlp_block(const Qwen3FeedForward& mlp, const Array& x, const Qwen3LayerProducts* products, bool prefetch) {
  if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&mlp.kind)) {
    if (!products) {
      const QLinear* gate_up[] = {&d->gate_proj, &d->up_proj};
      auto gu = array::qlinear_forward_all(gate_up, x);
      return array::qlinear_forward(d->down_proj, ar::multiply(ar::activations::silu(gu[0]), gu[1]));
    }
    // The request applies to the next product to run, so it has to come before the gate and up
    // product for the fetch of down's weights to follow that one. The request below is placed the
    // same way, ahead of the down product.
    if (prefetch) array::prefetch_after_next_product(products->down);
    Array gated = products->gate_up.forward_gated(x);
    // The last layer has no following layer, so its next_qkv is null and nothing is fetched ahead.
    if (prefetch && products->next_qkv) array::prefetch_after_next_product(*products->next_qkv);
    return products->down.forward(gated)[0];
  }
  const auto& e = std::get<Qwen3FeedForward::MoE>(mlp.kind);
  if (!x.ok()) return x;
  Array probs = ar::astype(ar::softmax(array::qlinear_forward(e.gate, x), {-1}, false), ar::Dtype::float32);
  // The probabilities are brought to the host because the choice of experts differs for each token
  // and is made in ordinary code.
  auto host = probs.to_vector<float>();
  if (!host) return Array::failed(host.error());
  const int64_t tokens = x.dim(0), hidden = x.dim(1);
  const int64_t n_exp = static_cast<int64_t>(e.num_experts);
  // The loop below finds a token's probabilities at t * n_exp in the flat host buffer, so any
  // other column count would mix the tokens' rows or read past the end.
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
    // Starting from zeros gives each token exactly one row even when no expert is chosen, which
    // keeps the output aligned with the input.
    Array acc = ar::zeros({1, hidden}, ar::Dtype::float32);
    // Each chosen expert computes down(silu(gate(x)) * up(x)) for this one token, and the results
    // are added up with the routing weights.
    for (auto [ex, w] : chosen) {
      Array g = array::expert_qmatmul(e.gate_proj, xt, ex);
      Array u = array::expert_qmatmul(e.up_proj, xt, ex);
      Array d = array::expert_qmatmul(e.down_proj, ar::multiply(ar::activations::silu(g), u), ex);
      acc = ar::add(acc, ar::multiply(d, Array(w)));
    }
    rows.push_back(std::move(acc));
  }
  // With no tokens there is nothing to concatenate, so an empty array that still has the hidden
  // width is returned.
  if (rows.empty()) return ar::zeros({0, hidden}, ar::Dtype::float32);
  return ar::concatenate(rows, 0);
}

namespace {

// Each layer's product jobs and attention, resolved for the steps to come (the feed-forward
// products of dense layers only).
void build_products(Qwen3Model& m) {
  // The vector gets its full size before any address is taken: next_qkv and the attention record
  // point into its elements, and growing it later would leave them dangling.
  m.products.assign(m.layers.size(), {});
  // Records which layer storage the pointers refer to; qwen3_model_forward compares it to decide
  // whether the products must be rebuilt.
  m.products_of = m.layers.data();
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const Qwen3Layer& l = m.layers[i];
    const QLinear* qkv[] = {&l.self_attn.q_proj, &l.self_attn.k_proj, &l.self_attn.v_proj};
    const QLinear* o[] = {&l.self_attn.o_proj};
    Qwen3LayerProducts& p = m.products[i];
    // One key-value group's query, key and value heads to each thread's share.
    p.qkv = array::ProductGroup(qkv, static_cast<int64_t>(l.num_key_value_heads));
    p.o = array::ProductGroup(o);
    // Links the previous layer to this one, so the last layer's pointer is never set here.
    if (i > 0) m.products[i - 1].next_qkv = &p.qkv;
    if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&l.mlp.kind)) {
      const QLinear* gate_up[] = {&d->gate_proj, &d->up_proj};
      const QLinear* down[] = {&d->down_proj};
      p.gate_up = array::ProductGroup(gate_up);
      p.down = array::ProductGroup(down);
    }
    // Queries and keys normalised per head, then rotated to their positions.
    const int64_t D = static_cast<int64_t>(l.head_dim);
    // The norm comes in by reference because the address of its weight is kept; a copy would be
    // gone once the lambda returned. A layer without the norm leaves normalisation off and only
    // rotates.
    auto heads = [&](const std::optional<RmsNorm>& n) {
      array::HeadSteps s{.head_dim = D, .rope_dims = static_cast<int>(l.rope->head_dim), .base = l.rope->rope_theta};
      if (n) s.normalise = true, s.norm_weight = &n->weight, s.eps = n->eps;
      return s;
    };
    // The scale is the usual 1 / sqrt(head_dim) of attention scores, for example 0.125 for heads
    // of 64 values.
    p.attention = {.qkv = &p.qkv, .next = &p.o, .heads = static_cast<int64_t>(l.num_attention_heads),
                   .kv_heads = static_cast<int64_t>(l.num_key_value_heads), .head_dim = D,
                   .queries = heads(l.self_attn.q_norm), .keys = heads(l.self_attn.k_norm),
                   .scale = 1.0f / std::sqrt(static_cast<float>(l.head_dim))};
  }
}

// Ends the step's prefetches however the step returns, so nothing reads the weights after it.
struct PrefetchesEnd {
  ~PrefetchesEnd() { array::end_prefetches(); }
};

}  // namespace

Array qwen3_model_forward(Qwen3Backend& backend, const Array& ids, uint64_t offset) {
  Qwen3Model& m = backend.model;
  // Runs before the lookup and before any layer is touched, so a refused call leaves the caches as
  // they were.
  if (auto bad = check_token_ids(ids, m.embed_tokens.weight.dim(0))) return Array::failed(*bad);
  Array h = array::embedding_forward(m.embed_tokens, ids);
  if (!h.ok()) return h;
  const int64_t n = ids.dim(1);
  const int64_t a = static_cast<int64_t>(offset);
  // In a decode step the weights of each next product are fetched while the serial work runs.
  const bool decode = ar::is_decode_step(n);
  // The products hold pointers into the layers, so they are rebuilt when the layer storage has
  // moved to another address or its size has changed, for instance after the model was copied. New
  // weights put into the same storage do not trigger this.
  if (m.products_of != m.layers.data() || m.products.size() != m.layers.size()) build_products(m);
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement and end the
  // prefetches before the loop starts.
  const PrefetchesEnd prefetches_end;
  // Each block adds to the residual stream h, then the next block (or the final norm) takes h
  // normalised; the two come from one pass.
  Array x = m.layers.empty() ? h : norm(h, m.layers[0].input_layernorm);
  // On entry to each round h is the residual stream and x is h normalised with this layer's input
  // norm. The last statements of the round set up the same for the next one.
  for (size_t li = 0; li < m.layers.size(); ++li) {
    Qwen3Layer& layer = m.layers[li];
    Qwen3LayerProducts& products = m.products[li];
    const bool dense = std::holds_alternative<Qwen3FeedForward::Dense>(layer.mlp.kind);
    Array r = h;
    if (!x.ok()) return x;
    const int64_t B = x.dim(0), L = x.dim(1);
    const int64_t H = static_cast<int64_t>(layer.num_attention_heads);
    const int64_t D = static_cast<int64_t>(layer.head_dim);
    // The cached positions and the rotation both depend on the offset `a`, so it has to be the
    // position of the first id in the sequence.
    Array o = ar::attend_with_cache(products.attention, layer.cache, x, a);
    // Placed after the attention so that the next product is the output projection; the gate and
    // up weights are then fetched behind it.
    if (decode) array::prefetch_after_next_product(products.gate_up);
    // Moves the heads next to their values, [B, H, L, D] to [B, L, H, D], and joins them into H *
    // D columns. Reshaping without the transpose would mix positions with heads.
    o = ar::reshape(ar::transpose(o, {0, 2, 1, 3}), {B, L, H * D});
    o = products.o.forward(o)[0];
    std::tie(h, x) = ar::add_rms_norm(r, o, layer.post_attention_layernorm.weight, layer.post_attention_layernorm.eps);
    r = h;
    Array f;
    if (dense) {
      f = qwen3_mlp_block(layer.mlp, x, &products, decode);
    } else {
      if (!x.ok()) return x;
      // The expert block routes row by row, so batch and sequence are flattened to [B * L, hidden]
      // and the shape is restored afterwards.
      f = ar::reshape(qwen3_mlp_block(layer.mlp, ar::reshape(x, {B * L, x.dim(2)}), nullptr), x.shape());
    }
    // The last layer takes the model's final norm here, so x leaves the loop already normalised
    // and must not be normalised again. Only a model without layers needs the norm in the return
    // below.
    const RmsNorm& next = li + 1 < m.layers.size() ? m.layers[li + 1].input_layernorm : m.norm;
    std::tie(h, x) = ar::add_rms_norm(r, f, next.weight, next.eps);
    if (!h.ok()) return h;
  }
  return m.layers.empty() ? norm(h, m.norm) : x;
}

namespace {

// Ids above the int32 range become negative, for example 4294967295 turns into -1, and
// check_token_ids then refuses them.
Array ids_array(std::span<const uint32_t> ids) {
  std::vector<int32_t> v(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) v[i] = static_cast<int32_t>(ids[i]);
  return Array::from_vector(std::move(v), {1, static_cast<int64_t>(ids.size())});
}

}  // namespace

// The caches are not cleared here, so successive calls continue one sequence, each with the offset
// at which its ids begin. To start over, call clear_kv_cache first.
InferenceResult<std::vector<float>> qwen3_forward(Qwen3Backend& backend, std::span<const uint32_t> ids, uint64_t offset) {
  // With no ids the slice for the last position would start at -1.
  if (ids.empty()) return failed("forward: no token ids to run");
  Array h = qwen3_model_forward(backend, ids_array(ids), offset);
  if (!h.ok()) return failed(h.error().wrapped("forward: "));
  // Only the last position's logits are returned, so only its row goes through the output
  // projection (rows are independent; the other n - 1 rows of vocabulary-wide products are waste).
  const int64_t n = h.dim(1);
  const QLinear* head[] = {&backend.model.lm_head};
  Array logits = array::ProductGroup(head).forward(ar::slice_axis(h, 1, n - 1, n))[0];
  // Each stage puts its own prefix on the error, so the message tells whether the forward pass,
  // the reshape or the evaluation failed.
  if (!logits.ok()) return failed(logits.error().wrapped("forward: "));
  Array last = ar::reshape(logits, {-1});
  if (!last.ok()) return failed(last.error().wrapped("reshape logits: "));
  if (auto r = ar::eval(last); !r) return failed(r.error().wrapped("eval logits: "));
  auto host = ar::float_values(last);
  if (!host) return failed(host.error().wrapped("eval logits: "));
  return std::move(*host);
}

// Makes a unit-length embedding from the hidden state of the text's last token. It clears the
// caches first, so a generation in progress on the same backend is lost and has to be run again
// from its start.
InferenceResult<std::vector<float>> qwen3_forward_hidden(Qwen3Backend& backend, std::string_view text) {
  backend.clear_kv_cache();
  auto ids = backend.encode(text);
  if (!ids) return std::unexpected(ids.error());
  const size_t hidden = static_cast<size_t>(backend.config.hidden_size);
  // Text that yields no tokens gives a zero vector of the usual width, so callers can rely on the
  // size but not on unit length.
  if (ids->empty()) return std::vector<float>(hidden, 0.0f);
  Array h = qwen3_model_forward(backend, ids_array(*ids), 0);
  if (!h.ok()) return failed(h.error().wrapped("forward_hidden: "));
  const int64_t n = h.dim(1);
  Array last = ar::reshape(ar::slice_axis(h, 1, n - 1, n), {-1});
  if (!last.ok()) return failed(last.error().wrapped("reshape: "));
  if (auto r = ar::eval(last); !r) return failed(r.error().wrapped("eval: "));
  auto v = ar::float_values(last);
  if (!v) return failed(v.error().wrapped("eval: "));
  float s = 0;
  for (float x : *v) s += x * x;
  // Divides by the Euclidean length: {3, 4} has s = 25 and becomes {0.6, 0.8}. An all-zero vector
  // is returned unchanged, since dividing by zero would fill it with NaN.
  if (s > 0) {
    const float norm = std::sqrt(s);
    for (auto& x : *v) x /= norm;
  }
  return std::move(*v);
}

}  // namespace vek::backend
