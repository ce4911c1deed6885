// The Flux text side: tokenizing the prompt for both encoders, loading the CLIP and T5 encoders,
// and their forward passes (the pooled CLIP vector and the T5 hidden states).
#include <chrono>
#include <cmath>
#include <limits>

#include "vek-array/ops.hpp"
#include "vek-base/log.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_flux";
// Prompt length that encode_clip_text works with: fit_clip_ids cuts or fills every CLIP id list to
// this size.
constexpr size_t kClipTokens = 77;
constexpr size_t kT5Tokens = 512;
// Fill id for short CLIP prompts. encode_clip_text pools at the first occurrence of the largest id
// in the list, so a run of equal fill ids at the end does not move that position past the first of
// them.
constexpr uint32_t kClipFill = 49407;
const std::string kClipPrefix = "text_encoders.clip.transformer.text_model";
const std::string kT5Prefix = "text_encoders.t5.transformer";

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the monotonic clock, so a change of the system time cannot distort them.
// The cast truncates: 1.9 ms reads as 1.
int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The message goes in as an argument of "{}" and not as the format string, so braces inside it are
// printed as they are.
void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// Formats at most n leading ids, as in "[5, 9, 2]"; a shorter list is printed whole and an empty
// one gives "[]".
std::string id_list(const std::vector<uint32_t>& ids, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < std::min(n, ids.size()); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Converts the ids to int32 and shapes them as a batch of one, [1, n]. The length is read before
// the vector is moved into the array, since the moved-from vector can no longer be asked for it.
Array int32_ids(const std::vector<uint32_t>& ids) {
  std::vector<int32_t> v(ids.begin(), ids.end());
  const int64_t n = static_cast<int64_t>(v.size());
  return Array::from_vector(std::move(v), {1, n});
}

// Returns a float32 input unchanged, so the cast is added for other types only.
Array as_f32(const Array& x) { return x.dtype() == ar::Dtype::float32 ? x : ar::astype(x, ar::Dtype::float32); }

// Forces evaluation here, so that a failure in the computation comes back as an error result and
// not inside an array that looks usable to the caller.
InferenceResult<Array> checked(Array a) {
  if (auto s = ar::eval(a); !s) return flux_errors::failed(s.error());
  return a;
}

InferenceResult<QEmbedding> load_embedding(const WeightMap& w, const std::string& prefix,
                                           const std::optional<QuantConfig>& q) {
  auto e = QEmbedding::load(w, prefix, q);
  if (!e) return flux_errors::failed(e.error());
  return std::move(*e);
}

// Evaluates and times the steps of a T5 block when its switch is set.
class ProfileMarks {
 public:
  // The clock starts at construction, so the first mark also counts whatever ran between the two.
  // The message is held as a view and its text must outlive the object; both uses in
  // t5_block_forward pass literals.
  ProfileMarks(const char* variable, std::string_view message)
      : on_(diagnostic_switch(variable)), message_(message), last_(Clock::now()) {}
  // Evaluates the array before reading the clock, so that the time covers the computation and not
  // just the building of the expression. With the switch off it returns at once and forces no
  // evaluation. Each reported time runs from the previous mark, not from the start of the block.
  InferenceResult<void> mark(std::string_view label, const Array& a) {
    if (!on_) return {};
    if (auto s = ar::eval(a); !s) return flux_errors::failed(s.error());
    info(message_, {{"label", std::string(label)}, {"elapsed_ms", std::to_string(ms_since(last_))}});
    // Restarted after the log call, so the cost of logging is not charged to the next step.
    last_ = Clock::now();
    return {};
  }

 private:
  bool on_;
  std::string_view message_;
  Clock::time_point last_;
};

// The causal mask of S positions: -inf above the diagonal, [1, 1, S, S].
Array causal_mask(int64_t s) {
  std::vector<float> m(static_cast<size_t>(s * s), 0.0f);
  // j starts at i + 1, which leaves the diagonal at 0 and lets a position attend to itself. For s
  // = 3 the rows are [0, -inf, -inf], [0, 0, -inf] and [0, 0, 0]; softmax later turns each -inf
  // into a weight of 0.
  for (int64_t i = 0; i < s; ++i)
    for (int64_t j = i + 1; j < s; ++j) m[i * s + j] = -std::numeric_limits<float>::infinity();
  return Array::from_vector(std::move(m), {1, 1, s, s});
}

// Pre-norm layer: attention on the normalized input is added to x, then the MLP on the normalized
// sum is added to that. Attention is written out by hand so that scores, mask and softmax run in
// float32 whatever type the projections produce.
Array clip_layer_forward(const ClipLayer& l, const Array& x, const Array& mask) {
  Array h = clip_layer_norm(l.layer_norm1, x);
  Array q = ar::qlinear_forward(l.q_proj, h), k = ar::qlinear_forward(l.k_proj, h), v = ar::qlinear_forward(l.v_proj, h);
  mlx_flux::dump_stage_once("clip_l0_q", q);
  mlx_flux::dump_stage_once("clip_l0_k", k);
  mlx_flux::dump_stage_once("clip_l0_v", v);
  // The dimensions below may be read only from a valid array, so a failed q is returned as it is
  // and carries its error to the caller.
  if (!q.ok()) return q;
  const int64_t B = q.dim(0), L = q.dim(1), H = l.heads, D = l.head_dim;
  // Remembered before the heads are cast to float32, so the attention result can be cast back to
  // it ahead of out_proj.
  const ar::Dtype qtype = q.dtype();
  auto heads = [&](const Array& t) { return as_f32(flux_split_heads(t, B, L, H, D)); };
  Array qh = heads(q), kh = heads(k), vh = heads(v);
  // [B, H, L, D] times [B, H, D, L] gives one L by L score table per head. The factor is 1 /
  // sqrt(D), so 0.125 for heads of 64.
  Array scores = ar::matmul(qh, ar::transpose(kh, {0, 1, 3, 2})) * Array(1.0f / std::sqrt(static_cast<float>(D)));
  // The mask has to be added before the softmax: its -inf entries then get no weight and the
  // remaining weights of each row still sum to 1. Its shape [1, 1, S, S] broadcasts over batch and
  // heads.
  Array p = ar::softmax(scores + as_f32(mask), {-1});
  Array o = ar::matmul(p, vh);
  if (qtype != ar::Dtype::float32) o = ar::astype(o, qtype);
  // Swaps heads and positions back before the reshape; reshaping directly would mix values of
  // different positions in one row.
  o = ar::reshape(ar::transpose(o, {0, 2, 1, 3}), {B, L, H * D});
  mlx_flux::dump_stage_once("clip_l0_attn_pre_out", o);
  Array a = ar::qlinear_forward(l.out_proj, o);
  Array x1 = x + a;
  Array h2 = clip_layer_norm(l.layer_norm2, x1);
  Array f = ar::qlinear_forward(l.fc1, h2);
  // The sigmoid approximation of GELU, f * sigmoid(1.702 f). An input of 1 gives about 0.846 and 0
  // stays 0. It is a different curve from the flux_gelu_tanh used by the T5 blocks, so the two are
  // not interchangeable.
  Array g = f * ar::sigmoid(f * Array(1.702f));
  Array m = ar::qlinear_forward(l.fc2, g);
  mlx_flux::dump_stage_once("clip_l0_norm1", h);
  mlx_flux::dump_stage_once("clip_l0_attn", a);
  mlx_flux::dump_stage_once("clip_l0_post_attn", x1);
  mlx_flux::dump_stage_once("clip_l0_norm2", h2);
  mlx_flux::dump_stage_once("clip_l0_mlp", m);
  return x1 + m;
}

// Pre-norm block with two residual sums, attention and then a gated feed-forward. Without a bias,
// attention gets no position information. The marks between the steps do nothing unless their
// switch is on, but a failed evaluation in one of them ends the block with an error.
InferenceResult<Array> t5_block_forward(const T5Block& b, const Array& x, const std::optional<Array>& bias) {
  ProfileMarks sub("VEK_T5_SUBPROFILE", "t5 sub");
  Array h = t5_rms_norm(b.norm1, x);
  if (auto r = sub.mark("norm1", h); !r) return std::unexpected(r.error());
  // Checked here because the next line reads the dimensions of h.
  if (!h.ok()) return flux_errors::failed(h.error());
  const int64_t B = h.dim(0), L = h.dim(1), H = b.heads, D = b.head_dim;
  Array q = flux_split_heads(ar::qlinear_forward(b.q, h), B, L, H, D);
  Array k = flux_split_heads(ar::qlinear_forward(b.k, h), B, L, H, D);
  Array v = flux_split_heads(ar::qlinear_forward(b.v, h), B, L, H, D);
  // T5 scales nothing and masks nothing: softmax(q kᵀ + position bias) v.
  Array o = ar::scaled_dot_product_attention(q, k, v, 1.0f, bias);
  // Joins the heads again to [B, L, H * D] before the output projection.
  Array a = ar::qlinear_forward(b.o, ar::reshape(ar::transpose(o, {0, 2, 1, 3}), {B, L, H * D}));
  if (auto r = sub.mark("self_attn", a); !r) return std::unexpected(r.error());
  Array x1 = x + a;
  if (auto r = sub.mark("residual1", x1); !r) return std::unexpected(r.error());
  Array h2 = t5_rms_norm(b.norm2, x1);
  if (auto r = sub.mark("norm2", h2); !r) return std::unexpected(r.error());
  // A second timer with its own switch, created after the norm2 mark so that "wi_0" measures that
  // projection alone. The "ffn" mark of the outer timer spans all the steps this one splits up.
  ProfileMarks ffn("VEK_T5_FFN_PROFILE", "t5 ffn sub");
  Array u = ar::qlinear_forward(b.wi_0, h2);
  if (auto r = ffn.mark("wi_0", u); !r) return std::unexpected(r.error());
  Array g = flux_gelu_tanh(u);
  if (auto r = ffn.mark("gelu", g); !r) return std::unexpected(r.error());
  Array w = ar::qlinear_forward(b.wi_1, h2);
  if (auto r = ffn.mark("wi_1", w); !r) return std::unexpected(r.error());
  // Gated feed-forward: the activated wi_0 branch multiplies the plain wi_1 branch element by
  // element. Both read the same h2, and the activation belongs to wi_0 only.
  Array m = g * w;
  if (auto r = ffn.mark("mult", m); !r) return std::unexpected(r.error());
  Array f = ar::qlinear_forward(b.wo, m);
  if (auto r = ffn.mark("wo", f); !r) return std::unexpected(r.error());
  if (auto r = sub.mark("ffn", f); !r) return std::unexpected(r.error());
  Array out = x1 + f;
  if (auto r = sub.mark("residual2", out); !r) return std::unexpected(r.error());
  return out;
}

// The block's own bucket table as an additive bias [1, H, L, L], or none.
std::optional<Array> t5_position_bias(const T5Block& b, int64_t L) {
  // No table means no bias of its own; encode_t5_text then keeps the one it already has.
  if (!b.relative_attention_bias) return std::nullopt;
  const Array& buckets = t5_relative_position_buckets(static_cast<uint64_t>(L));
  Array bias = ar::embedding_forward(*b.relative_attention_bias, buckets);
  // A failed lookup is returned as a filled optional, so it replaces the current bias and is not
  // mistaken for a block without a table.
  if (!bias.ok()) return bias;
  const int64_t H = bias.shape().back();
  // The lookup gives one value per head for each pair of positions, [L, L, H]. Heads move to the
  // front and a batch axis of 1 is added, so that the bias lines up with the [B, H, L, L]
  // attention scores.
  return ar::reshape(ar::transpose(ar::reshape(bias, {L, L, H}), {2, 0, 1}), {1, H, L, L});
}

}  // namespace

// ---- norms ----

Array clip_layer_norm(const ClipLayerNorm& n, const Array& x) {
  // Mean and variance are taken in float32, because squaring and averaging in a narrower type can
  // overflow or lose precision.
  Array x32 = as_f32(x);
  Array d = x32 - ar::mean(x32, {-1}, true);
  Array v = ar::mean(d * d, {-1}, true);
  // eps sits inside the root, so a row of equal values gives zeros and not a division by zero. For
  // [1, 3] the mean is 2 and the variance 1, which gives about [-1, 1].
  Array y = d * ar::rsqrt(v + Array(n.eps));
  // Back to the input type before weight and bias are applied, so these act on the type the caller
  // passed.
  if (x.dtype() != ar::Dtype::float32) y = ar::astype(y, x.dtype());
  y = y * n.weight;
  return n.bias ? y + *n.bias : y;
}

// Scales by the root mean square over the last axis, with no mean subtracted and no bias. For [3,
// 4] the mean square is 12.5, so the values become about [0.85, 1.13] before the weight. Only the
// factor r is computed from the float32 copy.
Array t5_rms_norm(const T5RmsNorm& n, const Array& x) {
  Array x32 = as_f32(x);
  Array r = ar::rsqrt(ar::mean(x32 * x32, {-1}, true) + Array(n.eps));
  return (x * r) * n.weight;
}

// ---- loaders ----

InferenceResult<ClipLayerNorm> load_clip_layer_norm(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_flux::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  ClipLayerNorm n;
  n.weight = std::move(*weight);
  // The bias is optional: a missing entry leaves it empty, and clip_layer_norm then skips the
  // addition. A missing weight is an error.
  if (auto it = w.find(prefix + ".bias"); it != w.end()) n.bias = it->second;
  return n;
}

InferenceResult<T5RmsNorm> load_t5_rms_norm(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_flux::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return T5RmsNorm{std::move(*weight), 1e-6f};
}

// Stops at the first part that fails and returns its error, so a caller never receives a partly
// filled encoder.
InferenceResult<ClipTextEncoder> load_clip_text_encoder(const WeightMap& w, const FluxConfig& c) {
  ClipTextEncoder e;
  auto tok = load_embedding(w, kClipPrefix + ".embeddings.token_embedding", c.quantization);
  if (!tok) return std::unexpected(tok.error());
  e.token_embedding = std::move(*tok);
  auto pos = load_embedding(w, kClipPrefix + ".embeddings.position_embedding", c.quantization);
  if (!pos) return std::unexpected(pos.error());
  e.position_embedding = std::move(*pos);
  // Runs ahead of the loop, so a failed count check is reported before any layer is loaded.
  if (auto n = check_layer_count(w, kClipPrefix + ".encoder.layers.", c.clip_layers); !n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < c.clip_layers; ++i) {
    const std::string p = fmt::format("{}.encoder.layers.{}", kClipPrefix, i);
    ClipLayer l;
    // Pairs each name suffix with the field it fills. The first entry spells out std::pair because
    // the element type is deduced from it; the braced entries after it convert to that type.
    for (auto [name, dst] : {std::pair{".self_attn.q_proj", &l.q_proj}, {".self_attn.k_proj", &l.k_proj},
                             {".self_attn.v_proj", &l.v_proj}, {".self_attn.out_proj", &l.out_proj}}) {
      auto q = load_flux_qlinear(w, p + name, c.quantization);
      if (!q) return std::unexpected(q.error());
      *dst = std::move(*q);
    }
    auto n1 = load_clip_layer_norm(w, p + ".layer_norm1");
    if (!n1) return std::unexpected(n1.error());
    l.layer_norm1 = std::move(*n1);
    for (auto [name, dst] : {std::pair{".mlp.fc1", &l.fc1}, {".mlp.fc2", &l.fc2}}) {
      auto q = load_flux_qlinear(w, p + name, c.quantization);
      if (!q) return std::unexpected(q.error());
      *dst = std::move(*q);
    }
    auto n2 = load_clip_layer_norm(w, p + ".layer_norm2");
    if (!n2) return std::unexpected(n2.error());
    l.layer_norm2 = std::move(*n2);
    l.head_dim = 64;
    // Heads are always 64 wide here, so a hidden size of 768 gives 12 heads. The division
    // truncates, so clip_hidden has to be a multiple of 64 for heads times head_dim to give the
    // full width again.
    l.heads = c.clip_hidden / 64;
    e.layers.push_back(std::move(l));
  }
  auto fin = load_clip_layer_norm(w, kClipPrefix + ".final_layer_norm");
  if (!fin) return std::unexpected(fin.error());
  e.final_layer_norm = std::move(*fin);
  e.max_positions = c.clip_max_positions;
  return e;
}

InferenceResult<T5Encoder> load_t5_encoder(const WeightMap& w, const FluxConfig& c) {
  T5Encoder e;
  auto shared = load_embedding(w, kT5Prefix + ".shared", c.quantization);
  if (!shared) return std::unexpected(shared.error());
  e.shared = std::move(*shared);
  if (auto n = check_layer_count(w, kT5Prefix + ".t5_blocks.", c.t5_layers); !n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < c.t5_layers; ++i) {
    const std::string b = fmt::format("{}.t5_blocks.{}", kT5Prefix, i);
    T5Block block;
    // The table is looked up per block and may be absent; only a table that is present but fails
    // to load is an error.
    if (w.contains(b + ".self_attn.relative_attention_bias.weight")) {
      auto t = load_embedding(w, b + ".self_attn.relative_attention_bias", c.quantization);
      if (!t) return std::unexpected(t.error());
      block.relative_attention_bias = std::move(*t);
    }
    for (auto [name, dst] : {std::pair{".self_attn.q", &block.q}, {".self_attn.k", &block.k},
                             {".self_attn.v", &block.v}, {".self_attn.o", &block.o}}) {
      auto q = load_flux_qlinear(w, b + name, c.quantization);
      if (!q) return std::unexpected(q.error());
      *dst = std::move(*q);
    }
    auto n1 = load_t5_rms_norm(w, b + ".norm1");
    if (!n1) return std::unexpected(n1.error());
    block.norm1 = std::move(*n1);
    for (auto [name, dst] : {std::pair{".ff.wi_0", &block.wi_0}, {".ff.wi_1", &block.wi_1}, {".ff.wo", &block.wo}}) {
      auto q = load_flux_qlinear(w, b + name, c.quantization);
      if (!q) return std::unexpected(q.error());
      *dst = std::move(*q);
    }
    auto n2 = load_t5_rms_norm(w, b + ".norm2");
    if (!n2) return std::unexpected(n2.error());
    block.norm2 = std::move(*n2);
    // The shift divides by 64, the head width set on the next line: a hidden size of 4096 gives 64
    // heads. As in the CLIP loader, the width must be a multiple of 64.
    block.heads = c.t5_hidden >> 6;
    block.head_dim = 64;
    e.blocks.push_back(std::move(block));
  }
  auto fin = load_t5_rms_norm(w, kT5Prefix + ".final_layer_norm");
  if (!fin) return std::unexpected(fin.error());
  e.final_layer_norm = std::move(*fin);
  return e;
}

// ---- tokenization ----

std::vector<uint32_t> fit_clip_ids(std::vector<uint32_t> ids) {
  // resize works both ways: 10 ids get 67 fills after them, and 100 ids are cut to the first 77.
  ids.resize(kClipTokens, kClipFill);
  return ids;
}

// Brings the list to exactly 512 ids, with 0 as the fill. The T5 blocks apply no mask, so the
// filled positions take part in attention like the others.
std::vector<uint32_t> fit_t5_ids(std::vector<uint32_t> ids) {
  ids.resize(kT5Tokens, 0);
  return ids;
}

InferenceResult<FluxPromptIds> tokenize_flux_prompt(const FluxBackend& backend, std::string_view prompt) {
  auto clip = backend.clip_tokenizer.encode(prompt, true);
  if (!clip) return flux_errors::failed(clip.error(), flux_errors::clip_tokenize(clip.error().message));
  std::vector<uint32_t> clip_ids = fit_clip_ids(std::move(*clip));
  auto t5 = backend.t5_tokenizer.encode(prompt, true);
  if (!t5) return flux_errors::failed(t5.error(), flux_errors::t5_tokenize(t5.error().message));
  std::vector<uint32_t> t5_ids = fit_t5_ids(std::move(*t5));
  // The counts are taken after fitting, so they show the fixed lengths 77 and 512 and not the
  // length of the prompt.
  info("tokenization complete",
       {{"clip_token_count", std::to_string(clip_ids.size())}, {"t5_token_count", std::to_string(t5_ids.size())}});
  if (diagnostic_switch("VEK_DUMP_FLUX_STAGE")) {
    log::write(log::Level::warn, kTarget, {{"clip_head", id_list(clip_ids, 15)}, {"t5_head", id_list(t5_ids, 15)}},
               "CLIP/T5 first-15 token IDs");
  }
  FluxPromptIds out;
  out.clip_ids = int32_ids(clip_ids);
  out.t5_ids = int32_ids(t5_ids);
  // Moved last, after the array was built from it. The plain list is kept beside the array so that
  // encode_clip_text can find the pooling position without reading array data back.
  out.clip_list = std::move(clip_ids);
  return out;
}

// ---- forward passes ----

InferenceResult<Array> encode_clip_text(const ClipTextEncoder& e, const Array& ids, const std::vector<uint32_t>& list) {
  const auto start = Clock::now();
  info("starting CLIP text encode");
  if (!ids.ok()) return flux_errors::failed(ids.error());
  if (ids.ndim() != 2) return flux_errors::failed(flux_errors::bad_rank("the CLIP ids", 2, ids.ndim()));
  Array t = ar::embedding_forward(e.token_embedding, ids);
  const int64_t S = std::min<int64_t>(e.max_positions, ids.dim(1));
  // Positions 0 to S - 1 as one row, [1, S], so the same position vectors are added to each row of
  // the batch.
  Array positions = ar::reshape(ar::arange(0, static_cast<double>(S), 1, ar::Dtype::int32), {1, S});
  Array x = t + ar::embedding_forward(e.position_embedding, positions);
  mlx_flux::dump_stage("clip_embed", x);
  const Array mask = causal_mask(S);
  for (size_t k = 0; k < e.layers.size(); ++k) {
    x = clip_layer_forward(e.layers[k], x, mask);
    if (k <= 2 || k == 11) mlx_flux::dump_stage(fmt::format("clip_layer{}", k), x);
  }
  Array y = clip_layer_norm(e.final_layer_norm, x);
  mlx_flux::dump_stage("clip_final_norm", y);
  int64_t position = 0;
  // Finds the largest id. The strict comparison keeps the first of equal ids: in [49406, 320,
  // 49407, 49407] position 2 wins, not 3. An empty list leaves position 0.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] > list[position]) position = static_cast<int64_t>(i);
  if (!y.ok()) return flux_errors::failed(y.error());
  const int64_t width = y.shape().back();
  // Cuts out the single position, [1, 1, width], and drops its axis. The target shape has a
  // leading 1, so this holds for a batch of one only.
  Array pooled = ar::reshape(ar::slice_axis(y, 1, position, position + 1), {1, width});
  auto out = checked(ar::contiguous(pooled));
  if (out) info("CLIP text encode complete", {{"elapsed_ms", std::to_string(ms_since(start))}});
  return out;
}

// Returns the normalized hidden states of all positions; unlike the CLIP pass, nothing is pooled.
InferenceResult<Array> encode_t5_text(const T5Encoder& e, const Array& ids) {
  const auto start = Clock::now();
  info("starting T5 text encode");
  const bool profile = diagnostic_switch("VEK_FLUX_PROFILE");
  Array x = ar::embedding_forward(e.shared, ids);
  mlx_flux::dump_stage("t5_embed", x);
  // The ids are not checked on their own; a failure is caught here, before the dimension of x is
  // read.
  if (!x.ok()) return flux_errors::failed(x.error());
  const int64_t L = x.dim(1);
  // Checkpoints store the bucket table in the first block only; the blocks after it use the
  // same position bias, as the encoder was trained.
  std::optional<Array> bias;
  for (size_t b = 0; b < e.blocks.size(); ++b) {
    const auto block_start = Clock::now();
    // Only a block with its own table replaces the bias, otherwise the last one stays in force.
    // Blocks ahead of the first table would run without any.
    if (auto own = t5_position_bias(e.blocks[b], L)) bias = std::move(own);
    auto out = t5_block_forward(e.blocks[b], x, bias);
    if (!out) return std::unexpected(out.error());
    x = std::move(*out);
    if (profile) {
      // Evaluates block by block, so that each time belongs to its own block. Without profiling,
      // the evaluation is left to the end, apart from what other diagnostics force.
      if (auto s = ar::eval(x); !s) return flux_errors::failed(s.error());
      info("t5 block timing", {{"block", std::to_string(b)}, {"elapsed_ms", std::to_string(ms_since(block_start))}});
    }
    if (b <= 3 || b == 11) mlx_flux::dump_stage(fmt::format("t5_block{}", b), x);
  }
  Array y = t5_rms_norm(e.final_layer_norm, x);
  mlx_flux::dump_stage("t5_final_norm", y);
  // Evaluates the output before the closing log line, so the elapsed time includes the
  // computation.
  auto out = checked(y);
  if (out) info("T5 text encode complete", {{"elapsed_ms", std::to_string(ms_since(start))}});
  return out;
}

}  // namespace vek::backend
