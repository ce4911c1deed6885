// The Flux transformer: loading its record and one forward pass over the packed latents, with
// the double (two-stream) blocks, the single blocks over the joined stream and the output.
#include <chrono>

#include "vek-array/ops.hpp"
#include "vek-base/log.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_flux";

// Each element of `fields` loaded as a QLinear at prefix + suffix, in order.
template <class Record>
InferenceResult<void> load_linears(const WeightMap& w, const std::string& prefix, const std::optional<QuantConfig>& q,
                                   std::initializer_list<std::pair<const char*, QLinear Record::*>> fields,
                                   Record& out) {
  // The member pointers let one loop fill fields of different records. It stops at the first
  // failure with the earlier fields already set; the loaders here then return the error and drop
  // the record.
  for (const auto& [suffix, member] : fields) {
    auto l = load_flux_qlinear(w, prefix + suffix, q);
    if (!l) return std::unexpected(l.error());
    out.*member = std::move(*l);
  }
  return {};
}

// The counterpart of load_linears for plain tensors such as the norm weights. It writes through
// pointers, so the record they point into must stay in place during the call.
InferenceResult<void> load_tensors(const WeightMap& w, const std::string& prefix,
                                   std::initializer_list<std::pair<const char*, Array*>> fields) {
  for (const auto& [suffix, dst] : fields) {
    auto t = mlx_flux::get_tensor(w, prefix + suffix);
    if (!t) return std::unexpected(t.error());
    *dst = std::move(*t);
  }
  return {};
}

InferenceResult<FluxSingleBlock> load_single_block(const WeightMap& w, const std::string& b, const FluxConfig& c) {
  FluxSingleBlock s;
  if (auto r = load_linears<FluxSingleBlock>(
          w, b, c.quantization,
          {{".attn.to_q", &FluxSingleBlock::to_q}, {".attn.to_k", &FluxSingleBlock::to_k}, {".attn.to_v", &FluxSingleBlock::to_v}},
          s);
      !r)
    return std::unexpected(r.error());
  if (auto r = load_tensors(w, b, {{".attn.norm_q.weight", &s.norm_q}, {".attn.norm_k.weight", &s.norm_k}}); !r)
    return std::unexpected(r.error());
  if (auto r = load_linears<FluxSingleBlock>(
          w, b, c.quantization, {{".proj_mlp", &FluxSingleBlock::proj_mlp}, {".proj_out", &FluxSingleBlock::proj_out}}, s);
      !r)
    return std::unexpected(r.error());
  // Three chunks, because attention and MLP share one modulation in a single block:
  // flux_single_block_forward reads them as shift, scale and gate.
  auto norm = load_flux_modulation(w, b + ".norm", c.quantization, 3);
  if (!norm) return std::unexpected(norm.error());
  s.norm = std::move(*norm);
  s.heads = c.heads;
  s.head_dim = c.head_dim;
  return s;
}

int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Logs the time since start, so the caller has to evaluate the block's outputs first; otherwise
// the computation itself may not be in the figure.
void block_timing(std::string_view message, size_t block, std::chrono::steady_clock::time_point start) {
  log::write(log::Level::info, kTarget, {{"block", std::to_string(block)}, {"elapsed_ms", std::to_string(ms_since(start))}},
             "{}", message);
}

// A chunk [B, C] applied to every token of [B, L, C].
Array per_token(const Array& chunk) { return ar::expand_dims(chunk, 1); }

// The scale is an offset from 1, so with shift and scale both 0 the result is the plain layer
// norm. A normalized value of 0.5 with scale 0.2 and shift 0.1 gives 0.5 * 1.2 + 0.1 = 0.7. The
// argument order is shift, then scale.
Array modulate(const Array& x, const Array& shift, const Array& scale) {
  return flux_layer_norm(x) * (Array(1.0f) + per_token(scale)) + per_token(shift);
}

// Double blocks whose outputs are dumped, and single blocks.
bool dumped_double(size_t i) { return i == 0 || i == 2 || i == 4 || i == 7; }
bool dumped_single(size_t j) { return j == 0 || j == 9 || j == 18 || j == 27 || j == 37; }

}  // namespace

InferenceResult<FluxJointBlock> load_flux_joint_block(const WeightMap& w, const std::string& b, const FluxConfig& c) {
  FluxJointBlock block;
  // A reference into the block, so the loads below fill block.attn in place.
  FluxJointAttention& a = block.attn;
  const std::string p = b + ".attn";
  // The to_ projections serve the image stream and the add_ ones the text stream, with to_add_out
  // as the text output. Both sets are required: one failed load fails the block.
  if (auto r = load_linears<FluxJointAttention>(w, p, c.quantization,
                                                {{".to_q", &FluxJointAttention::to_q},
                                                 {".to_k", &FluxJointAttention::to_k},
                                                 {".to_v", &FluxJointAttention::to_v},
                                                 {".to_out.0", &FluxJointAttention::to_out},
                                                 {".add_q_proj", &FluxJointAttention::add_q_proj},
                                                 {".add_k_proj", &FluxJointAttention::add_k_proj},
                                                 {".add_v_proj", &FluxJointAttention::add_v_proj},
                                                 {".to_add_out", &FluxJointAttention::to_add_out}},
                                                a);
      !r)
    return std::unexpected(r.error());
  if (auto r = load_tensors(w, p,
                            {{".norm_q.weight", &a.norm_q},
                             {".norm_k.weight", &a.norm_k},
                             {".norm_added_q.weight", &a.norm_added_q},
                             {".norm_added_k.weight", &a.norm_added_k}});
      !r)
    return std::unexpected(r.error());
  a.heads = c.heads;
  a.head_dim = c.head_dim;
  auto ff = load_flux_feed_forward(w, b + ".ff", c.quantization, 0);
  if (!ff) return std::unexpected(ff.error());
  block.ff = std::move(*ff);
  auto ffc = load_flux_feed_forward(w, b + ".ff_context", c.quantization, 1);
  if (!ffc) return std::unexpected(ffc.error());
  block.ff_context = std::move(*ffc);
  // Six chunks per stream: shift, scale and gate for attention, then the same three for the
  // feed-forward. flux_joint_block_forward indexes them in that order.
  auto n1 = load_flux_modulation(w, b + ".norm1", c.quantization, 6);
  if (!n1) return std::unexpected(n1.error());
  block.norm1 = std::move(*n1);
  auto n1c = load_flux_modulation(w, b + ".norm1_context", c.quantization, 6);
  if (!n1c) return std::unexpected(n1c.error());
  block.norm1_context = std::move(*n1c);
  return block;
}

// Loads the embedders, both block stacks and the output layers in turn, and returns the first
// error in place of a partial transformer. The three embedders are all required, guidance
// included.
InferenceResult<FluxTransformer> load_flux_transformer(const WeightMap& w, const FluxConfig& c) {
  const std::string p = "transformer";
  FluxTransformer t;
  if (auto r = load_linears<FluxTransformer>(
          w, p, c.quantization,
          {{".x_embedder", &FluxTransformer::x_embedder}, {".context_embedder", &FluxTransformer::context_embedder}}, t);
      !r)
    return std::unexpected(r.error());
  const std::string e = p + ".time_text_embed";
  for (auto [name, dst] : {std::pair{".timestep_embedder", &t.timestep_embedder}, {".text_embedder", &t.text_embedder},
                           {".guidance_embedder", &t.guidance_embedder}}) {
    auto m = load_flux_mlp_embedder(w, e + name, c.quantization);
    if (!m) return std::unexpected(m.error());
    *dst = std::move(*m);
  }
  // Both stacks are checked before any block is loaded, so a bad count in the single blocks shows
  // up before the work on the double blocks is done.
  for (auto [stack, count] : {std::pair{".transformer_blocks.", c.double_blocks}, {".single_transformer_blocks.", c.single_blocks}}) {
    if (auto n = check_layer_count(w, p + stack, count); !n) return std::unexpected(n.error());
  }
  for (uint32_t i = 0; i < c.double_blocks; ++i) {
    auto b = load_flux_joint_block(w, fmt::format("{}.transformer_blocks.{}", p, i), c);
    if (!b) return std::unexpected(b.error());
    t.transformer_blocks.push_back(std::move(*b));
  }
  for (uint32_t j = 0; j < c.single_blocks; ++j) {
    auto b = load_single_block(w, fmt::format("{}.single_transformer_blocks.{}", p, j), c);
    if (!b) return std::unexpected(b.error());
    t.single_transformer_blocks.push_back(std::move(*b));
  }
  // Two chunks only, since the output norm has no gate. They are read as scale and then shift, the
  // reverse of the order in the blocks.
  auto norm_out = load_flux_modulation(w, p + ".norm_out", c.quantization, 2);
  if (!norm_out) return std::unexpected(norm_out.error());
  t.norm_out = std::move(*norm_out);
  auto proj_out = load_flux_qlinear(w, p + ".proj_out", c.quantization);
  if (!proj_out) return std::unexpected(proj_out.error());
  t.proj_out = std::move(*proj_out);
  return t;
}

// Runs the image stream x and the text stream c side by side. Each has its own modulation, norms
// and feed-forward, and they exchange information only in the joint attention. The index serves
// just to choose the dumps.
std::pair<Array, Array> flux_joint_block_forward(const FluxJointBlock& b, const Array& x, const Array& c,
                                                 const Array& vec, const RopeTables& tables, size_t index) {
  // m holds the six chunks for the image stream and t those for the text stream; mixing them up
  // would still fit the shapes and raise no error.
  std::vector<Array> m = flux_modulation(b.norm1, vec);
  std::vector<Array> t = flux_modulation(b.norm1_context, vec);
  Array xm = modulate(x, m[0], m[1]);
  Array cm = modulate(c, t[0], t[1]);
  mlx_flux::dump_stage_once("block0_x_mod", xm);
  mlx_flux::dump_stage_once("block0_ctx_mod", cm);
  // Both streams must be modulated before this call, as each one's attention output depends on the
  // other.
  auto [ax, ac] = flux_joint_attention(b.attn, xm, cm, tables);
  // The gate scales the attention output before it joins the residual, so a gate of 0 passes the
  // stream through unchanged.
  Array x1 = x + per_token(m[2]) * ax;
  Array c1 = c + per_token(t[2]) * ac;
  // The feed-forward works on the sum that already contains the attention output, with chunks 3 to
  // 5. Taking x here in place of x1 would drop the attention result from its input.
  Array xm2 = modulate(x1, m[3], m[4]);
  Array cm2 = modulate(c1, t[3], t[4]);
  Array xo = x1 + per_token(m[5]) * flux_feed_forward(b.ff, xm2);
  Array co = c1 + per_token(t[5]) * flux_feed_forward(b.ff_context, cm2);
  if (dumped_double(index)) {
    mlx_flux::dump_stage(fmt::format("block{}_hidden", index), xo);
    mlx_flux::dump_stage(fmt::format("block{}_ctx", index), co);
  }
  // Image first, text second: the caller unpacks the pair into x and c in this order.
  return {xo, co};
}

// Attention and MLP run in parallel on the same modulated input and share one output projection,
// one gate and one residual sum. The sequence h holds text and image tokens together, so the
// tables must cover both.
Array flux_single_block_forward(const FluxSingleBlock& b, const Array& h, const Array& vec, const RopeTables& tables) {
  std::vector<Array> s = flux_modulation(b.norm, vec);
  Array hm = modulate(h, s[0], s[1]);
  // Guards the dimension reads on the next line; the failure travels back inside the array.
  if (!hm.ok()) return hm;
  const int64_t B = hm.dim(0), L = hm.dim(1), H = b.heads, D = b.head_dim;
  Array q = flux_split_heads(ar::qlinear_forward(b.to_q, hm), B, L, H, D);
  Array k = flux_split_heads(ar::qlinear_forward(b.to_k, hm), B, L, H, D);
  Array v = flux_split_heads(ar::qlinear_forward(b.to_v, hm), B, L, H, D);
  // Queries and keys are normalized first and rotated second. The values are not rotated, since
  // positions should affect the attention weights and not the content that is passed on.
  q = apply_flux_rope(flux_rms_norm(b.norm_q, q), tables);
  k = apply_flux_rope(flux_rms_norm(b.norm_k, k), tables);
  // Here the scale is 1 / sqrt(D), 0.125 for heads of 64, and no mask is given, so text and image
  // tokens all see each other.
  Array a = ar::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D)));
  a = ar::reshape(ar::transpose(a, {0, 2, 1, 3}), {B, L, H * D});
  Array u = flux_gelu_exact(ar::qlinear_forward(b.proj_mlp, hm));
  // The attention result comes first and the MLP part second along the channel axis. proj_out was
  // trained on this order, and swapping them would break the output even where the shapes still
  // agree.
  Array o = ar::qlinear_forward(b.proj_out, ar::concatenate({a, u}, -1));
  return h + per_token(s[2]) * o;
}

// Errors come back inside the returned array, since there is no result type here; the caller has
// to check it.
Array flux_transformer_forward(const FluxTransformer& tr, const Array& latents, const Array& text_states,
                               const Array& pooled_text, const Array& timestep_embedding,
                               const Array& guidance_embedding, const RopeTables& tables) {
  Array x = ar::qlinear_forward(tr.x_embedder, latents);
  Array c = ar::qlinear_forward(tr.context_embedder, text_states);
  Array temb = flux_mlp_embedder(tr.timestep_embedder, timestep_embedding);
  Array tx = flux_mlp_embedder(tr.text_embedder, pooled_text);
  Array g = flux_mlp_embedder(tr.guidance_embedder, guidance_embedding);
  // One conditioning vector, the sum of the timestep, pooled text and guidance embeddings. Every
  // block and the output norm derive their modulation from it.
  Array vec = (temb + tx) + g;
  mlx_flux::dump_stage("x_embed", x);
  mlx_flux::dump_stage("context_embed", c);
  mlx_flux::dump_stage("text_emb", vec);
  const bool profile = diagnostic_switch("VEK_FLUX_PROFILE");
  for (size_t i = 0; i < tr.transformer_blocks.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The assignment happens after the call has returned both streams, so passing x and c in and
    // overwriting them here does not disturb the block's inputs.
    std::tie(x, c) = flux_joint_block_forward(tr.transformer_blocks[i], x, c, vec, tables, i);
    if (profile) {
      // Evaluates both streams, because timing x alone could leave out the text stream's last
      // step.
      if (auto e = ar::eval(std::vector<Array>{x, c}); !e) return Array::failed(e.error());
      block_timing("flux double block timing", i, start);
    }
  }
  // Text tokens first, then image tokens, along the sequence axis. The rotary tables must follow
  // the same order, and the slice after the single blocks relies on it.
  Array h = ar::concatenate({c, x}, 1);
  for (size_t j = 0; j < tr.single_transformer_blocks.size(); ++j) {
    const auto start = std::chrono::steady_clock::now();
    h = flux_single_block_forward(tr.single_transformer_blocks[j], h, vec, tables);
    if (profile) {
      if (auto e = ar::eval(h); !e) return Array::failed(e.error());
      block_timing("flux single block timing", j, start);
    }
    if (dumped_single(j)) mlx_flux::dump_stage(fmt::format("single{}_hidden", j), h);
  }
  // These checks come before the token count is read from the text states, and the one on h before
  // its length is used.
  if (!text_states.ok()) return text_states;
  if (text_states.ndim() < 2) return Array::failed(Error(flux_errors::bad_rank("the text states", 3, text_states.ndim())));
  if (!h.ok()) return h;
  const int64_t N = text_states.dim(1);
  // Drops the text tokens and keeps the image ones. With 512 text and 1024 image tokens h has
  // 1536, and the slice takes 512 up to 1536.
  Array img = ar::slice_axis(h, 1, N, h.dim(1));
  std::vector<Array> o = flux_modulation(tr.norm_out, vec);
  // The chunks are passed in swapped order on purpose: modulate expects the shift first, while
  // this norm yields the scale as chunk 0 and the shift as chunk 1.
  return ar::qlinear_forward(tr.proj_out, modulate(img, o[1], o[0]));
}

}  // namespace vek::backend
