// The LTX audio-video transformer: loading of its modules and blocks, the per-call modulation
// parameters, the block with its two streams and cross-modal exchange, the output stage.
#include "vek-models/ltx/ltx_transformer.hpp"

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-models/ltx/detail/ltx_transformer_errors.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errs = ltx_transformer_errors;
using ar::Array;
using inference::InferenceError;
using inference::InferenceResult;

namespace {

// Epsilon of the output stages' layer norm only; the attention modules get theirs from the
// config's norm_eps when they are loaded.
constexpr float kNormEps = 1e-6f;

// An array that is already bfloat16 comes back as it is, so calling this twice on the same input
// adds no second cast.
Array bf16(const Array& x) { return x.dtype() == ar::Dtype::bfloat16 ? x : ar::astype(x, ar::Dtype::bfloat16); }

// Absence is kept: a missing audio context stays nullopt, and the block's presence test relies on
// that to skip the audio path.
std::optional<Array> bf16(const std::optional<Array>& x) {
  if (!x) return std::nullopt;
  return bf16(*x);
}

// The per-sample noise level of the text and audio modulation: the caller's, or for per-token
// levels the largest (the σ of the tokens still being denoised).
Array sample_level(const Array& timestep, const std::optional<Array>& sample_timestep) {
  // An explicit level wins over both timestep forms. It is cast here because it comes straight
  // from the caller, while the timestep was already cast by the forward call.
  if (sample_timestep) return bf16(*sample_timestep);
  // The maximum over the token axis turns [B, T] into one level per sample: tokens at 0, 0, 0.7,
  // 0.7 give 0.7. A failed timestep skips this and is returned below with its own error, since its
  // rank must not be read.
  if (timestep.ok() && timestep.ndim() == 2) return ar::max(timestep, {1});
  return timestep;
}

// Row `row` of a [rows, C] table as [1, 1, C].
Array table_row(const Array& table, int64_t row) {
  // A failed table is handed back before its rank is read, so the caller sees the original error
  // and not a rank complaint.
  if (!table.ok()) return table;
  if (table.ndim() != 2) return errs::failed_array(errs::input_rank("a scale-shift table", 2, table.ndim()));
  // The half-open slice [row, row + 1) keeps the row axis, and the reshape adds the leading 1, so
  // the row broadcasts over batch and tokens.
  return ar::reshape(ar::slice_axis(table, 0, row, row + 1), {1, 1, table.dim(1)});
}

// A gate's row of its table plus the gate parameters ([B, C] taken as [B, 1, C]).
Array gate_row(const Array& table, int64_t row, const Array& params) {
  if (!params.ok()) return params;
  // The inserted token axis lets one gate per sample apply to all of its tokens. Per-token
  // parameters are already [B, T, C] and pass unchanged.
  Array p = params.ndim() == 2 ? ar::expand_dims(params, 1) : params;
  return table_row(table, row) + p;
}

// Layer norm without weight, shifted and scaled by the table's rows and the embedded
// timestep, then projected.
Array output_stage(const Array& table, const Array& embedded, const Array& x) {
  Array ss = ltx_output_shift_scale(table, embedded);
  if (!ss.ok()) return ss;
  // The slice leaves an axis of length 1 between tokens and channels. Squeezing it gives [B, 1 or
  // T, C], which lines up with x; row 0 is the shift and row 1 the scale.
  Array shift = ar::squeeze(ar::slice_axis(ss, 2, 0, 1), 2);
  Array scale = ar::squeeze(ar::slice_axis(ss, 2, 1, 2), 2);
  // ltx_modulate takes the scale before the shift, the reverse of the table's row order. Both are
  // plain arrays, so swapping them would compile and give wrong output.
  return ltx_modulate(ar::layer_norm(x, std::nullopt, std::nullopt, kNormEps), scale, shift);
}

// Indices past the end of a short model simply never come up: with 3 blocks only 0 and 2 match.
bool dumped_block(size_t i) {
  for (size_t d : {0, 2, 5, 10, 15, 20, 30, 40})
    if (i == d) return true;
  return false;
}

// One block may be written under two names. With n = 3, block 0 gives block00_out, block 1 gives
// block_mid01_out, and block 2 gives both block02_out and block_last02_out.
void dump_block(size_t i, size_t n, const Array& x) {
  if (dumped_block(i)) mlx_ltx::dump_stage(fmt::format("block{:02}_out", i), x);
  // Block 0 keeps its plain name only. Without this return a one-block model would also dump it as
  // the middle block, because 1 / 2 is 0.
  if (i == 0) return;
  // The middle is tested before the last, so with n = 2 block 1 is dumped as the middle and no
  // block_last file is written.
  if (i == n / 2) {
    mlx_ltx::dump_stage(fmt::format("block_mid{:02}_out", i), x);
  } else if (i + 1 == n) {
    mlx_ltx::dump_stage(fmt::format("block_last{:02}_out", i), x);
  }
}

// Steps 6 to 12 of a block: the audio stream's own attentions and the exchange between the
// streams; x is updated with the audio-to-video attention. REQUIRES: audio_x, audio_context and
// params.audio present.
Array audio_path(const LtxTransformerBlock& b, Array& x, const Array& xa_in, const Array& audio_context,
                 const LtxBlockParams& params, const LtxRopeTables& rope) {
  const Array& ats = *params.audio;
  // The nine chunks are used in threes: 0 to 2 for self-attention, 3 to 5 for the feed-forward, 6
  // to 8 for the text attention. The third of each group is the gate that multiplies the result
  // before it is added to the state.
  auto a = [&](int64_t k) { return ada_chunk(b.audio_scale_shift_table, ats, k, 9); };
  Array xa = xa_in + ltx_self_attention(b.audio_attn1, ltx_rms_modulate(xa_in, a(1), a(0)), rope.audio) * a(2);
  // The optional parameters are tested before they are dereferenced, and the refusals in this
  // function all come before x is written.
  if (!params.audio_prompt) return errs::failed_array(std::string(errs::audio_prompt_missing));
  Array q0 = ada_chunk(b.audio_prompt_scale_shift_table, *params.audio_prompt, 0, 2);
  Array q1 = ada_chunk(b.audio_prompt_scale_shift_table, *params.audio_prompt, 1, 2);
  // For the text context chunk 1 is the scale and chunk 0 the shift, hence the reversed order of
  // the arguments.
  Array actx = ltx_modulate(audio_context, q1, q0);
  // The queries come from the state already updated by self-attention. No rotary tables are
  // passed, neither for the audio queries nor for the text keys.
  xa = xa + ltx_cross_attention(b.audio_attn2, ltx_rms_modulate(xa, a(7), a(6)), actx, std::nullopt, std::nullopt) * a(8);

  // Both states are normalized once, before either exchange, so the two directions read the same
  // snapshot. Taking nv after x is updated would let the audio attend to video that already
  // contains this block's audio.
  Array nv = ltx_rms_norm(x), na = ltx_rms_norm(xa);
  // Chunks 0 and 1 serve audio-to-video and chunks 2 and 3 video-to-audio. Here the scale comes
  // first and the shift second, unlike in the text context's pair.
  auto m = [&](int64_t k) { return ada_chunk(b.scale_shift_table_a2v_ca_video, params.video_cross, k, 4); };
  // The table has five rows: the first four go with the scale-shift parameters, and row 4 is the
  // gate, whose parameters come from an embedding of their own.
  Array gv = gate_row(b.scale_shift_table_a2v_ca_video, 4, params.a2v_gate);
  if (!params.v2a_gate) return errs::failed_array(std::string(errs::v2a_gate_missing));
  if (!params.audio_cross) return errs::failed_array(std::string(errs::audio_cross_missing));
  auto w = [&](int64_t k) { return ada_chunk(b.scale_shift_table_a2v_ca_audio, *params.audio_cross, k, 4); };
  Array ga = gate_row(b.scale_shift_table_a2v_ca_audio, 4, *params.v2a_gate);

  // Video tokens are the queries and audio tokens the keys and values, so the rotary tables follow
  // in that order and the gate has the video's width. x is the caller's array, so this update
  // reaches the video feed-forward.
  x = x + ltx_cross_attention(b.audio_to_video_attn, ltx_modulate(nv, m(0), m(1)), ltx_modulate(na, w(0), w(1)),
                              rope.video_cross, rope.audio_cross) *
              gv;
  // The roles are swapped, but na and nv are still the snapshot from before the exchange.
  xa = xa + ltx_cross_attention(b.video_to_audio_attn, ltx_modulate(na, w(2), w(3)), ltx_modulate(nv, m(2), m(3)),
                                rope.audio_cross, rope.video_cross) *
                ga;
  // The feed-forward reads the state after the exchange. Only the audio state is returned, as the
  // video result is already in x.
  return xa + ltx_feed_forward(b.audio_ff, ltx_rms_modulate(xa, a(4), a(3))) * a(5);
}

}  // namespace

// ---- loading ----

InferenceResult<LtxTransformerBlock> load_ltx_transformer_block(const ar::WeightMap& weights, const std::string& prefix,
                                                                const LtxConfig& c) {
  const auto& q = c.quantization;
  LtxTransformerBlock b;
  // These helpers fill one field of b and return only success or an error, so modules of different
  // types can stand in one list of steps. The names begin with a dot because the prefix has none
  // at its end.
  auto attention = [&](LtxAttention& out, const char* name, uint64_t heads, uint64_t dim) -> InferenceResult<void> {
    auto a = load_ltx_attention(weights, prefix + name, q, heads, dim, c.norm_eps);
    if (!a) return std::unexpected(a.error());
    out = std::move(*a);
    return {};
  };
  auto feed_forward = [&](LtxFeedForward& out, const char* name) -> InferenceResult<void> {
    auto f = load_ltx_feed_forward(weights, prefix + name, q);
    if (!f) return std::unexpected(f.error());
    out = std::move(*f);
    return {};
  };
  auto table = [&](Array& out, const char* name) -> InferenceResult<void> {
    auto t = mlx_ltx::get_tensor(weights, prefix + name);
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
    return {};
  };
  // The braced list is evaluated from left to right and completely before the loop starts, so
  // later loads still run after a failure and the loop reports the first error in list order. Both
  // cross-modal attentions take the audio head geometry, even where the queries are video.
  for (auto step : {attention(b.attn1, ".attn1", c.heads, c.head_dim), attention(b.attn2, ".attn2", c.heads, c.head_dim),
                    feed_forward(b.ff, ".ff"), table(b.scale_shift_table, ".scale_shift_table"),
                    table(b.prompt_scale_shift_table, ".prompt_scale_shift_table"),
                    attention(b.audio_attn1, ".audio_attn1", c.audio_heads, c.audio_head_dim),
                    attention(b.audio_attn2, ".audio_attn2", c.audio_heads, c.audio_head_dim),
                    feed_forward(b.audio_ff, ".audio_ff"), table(b.audio_scale_shift_table, ".audio_scale_shift_table"),
                    table(b.audio_prompt_scale_shift_table, ".audio_prompt_scale_shift_table"),
                    attention(b.audio_to_video_attn, ".audio_to_video_attn", c.audio_heads, c.audio_head_dim),
                    attention(b.video_to_audio_attn, ".video_to_audio_attn", c.audio_heads, c.audio_head_dim),
                    table(b.scale_shift_table_a2v_ca_audio, ".scale_shift_table_a2v_ca_audio"),
                    table(b.scale_shift_table_a2v_ca_video, ".scale_shift_table_a2v_ca_video")}) {
    if (!step) return std::unexpected(step.error());
  }
  return b;
}

InferenceResult<LtxTransformer> load_ltx_transformer(const ar::WeightMap& weights, const LtxConfig& c) {
  const std::string p = "transformer";
  const auto& q = c.quantization;
  LtxTransformer t;
  auto qlinear = [&](ar::QLinear& out, const char* name) -> InferenceResult<void> {
    auto l = load_ltx_qlinear(weights, p + name, q);
    if (!l) return std::unexpected(l.error());
    out = std::move(*l);
    return {};
  };
  // The audio projections are loaded without the quantization settings, unlike the video
  // projections, which go through qlinear.
  auto dense = [&](DenseLinear& out, const char* name) -> InferenceResult<void> {
    auto l = load_dense_linear(weights, p + name);
    if (!l) return std::unexpected(l.error());
    out = std::move(*l);
    return {};
  };
  auto adaln = [&](LtxAdaLayerNormSingle& out, const char* name) -> InferenceResult<void> {
    auto a = load_ltx_adaln_single(weights, p + name, q);
    if (!a) return std::unexpected(a.error());
    out = std::move(*a);
    return {};
  };
  auto table = [&](Array& out, const char* name) -> InferenceResult<void> {
    auto a = mlx_ltx::get_tensor(weights, p + name);
    if (!a) return std::unexpected(a.error());
    out = std::move(*a);
    return {};
  };
  // As in the block loader, the whole list runs first and the earliest failure is the one
  // returned.
  for (auto step : {qlinear(t.patchify_proj, ".patchify_proj"), qlinear(t.proj_out, ".proj_out"),
                    adaln(t.adaln_single, ".adaln_single"), adaln(t.prompt_adaln_single, ".prompt_adaln_single"),
                    table(t.scale_shift_table, ".scale_shift_table"),
                    dense(t.audio_patchify_proj, ".audio_patchify_proj"), dense(t.audio_proj_out, ".audio_proj_out"),
                    adaln(t.audio_adaln_single, ".audio_adaln_single"),
                    adaln(t.audio_prompt_adaln_single, ".audio_prompt_adaln_single"),
                    table(t.audio_scale_shift_table, ".audio_scale_shift_table"),
                    adaln(t.av_ca_a2v_gate_adaln_single, ".av_ca_a2v_gate_adaln_single"),
                    adaln(t.av_ca_v2a_gate_adaln_single, ".av_ca_v2a_gate_adaln_single"),
                    adaln(t.av_ca_video_scale_shift_adaln_single, ".av_ca_video_scale_shift_adaln_single"),
                    adaln(t.av_ca_audio_scale_shift_adaln_single, ".av_ca_audio_scale_shift_adaln_single")}) {
    if (!step) return std::unexpected(step.error());
  }
  // The count is checked before the first block is loaded. With 3 blocks stored and 49 configured,
  // the error then names the mismatch instead of a tensor missing from block 3.
  if (auto n = check_layer_count(weights, p + ".transformer_blocks.", c.layers); !n) return std::unexpected(n.error());
  t.transformer_blocks.reserve(c.layers);
  for (uint64_t i = 0; i < c.layers; ++i) {
    // This gives prefixes such as "transformer.transformer_blocks.2", to which the block loader
    // appends names such as ".attn1".
    auto b = load_ltx_transformer_block(weights, fmt::format("{}.transformer_blocks.{}", p, i), c);
    if (!b) return std::unexpected(b.error());
    t.transformer_blocks.push_back(std::move(*b));
  }
  return t;
}

// ---- forward ----

Array ltx_output_shift_scale(const Array& table, const Array& embedded) {
  if (!table.ok()) return table;
  if (!embedded.ok()) return embedded;
  if (table.ndim() != 2) return errs::failed_array(errs::input_rank("the output scale-shift table", 2, table.ndim()));
  const int64_t C = table.dim(1);
  Array e;
  if (embedded.ndim() == 2) {
    // One embedding per sample: the token axis of 1 gives all tokens of the sample the same shift
    // and scale.
    e = ar::reshape(embedded, {embedded.dim(0), 1, 1, C});
  } else if (embedded.ndim() == 3) {
    // One embedding per token: the axis of 1 before C is where the table's two rows broadcast.
    e = ar::reshape(embedded, {embedded.dim(0), embedded.dim(1), 1, C});
  } else {
    return errs::failed_array(errs::embedded_rank(embedded.ndim()));
  }
  // The same embedding is added to the shift row and the scale row. A [2, 4] table and a [3, 5, 4]
  // embedding give [3, 5, 2, 4].
  return ar::reshape(table, {1, 1, 2, C}) + e;
}

std::pair<Array, std::optional<Array>> ltx_transformer_block(const LtxTransformerBlock& b, const Array& x_in,
                                                             const Array& context,
                                                             const std::optional<Array>& audio_x,
                                                             const std::optional<Array>& audio_context,
                                                             const LtxBlockParams& params, const LtxRopeTables& rope) {
  // The chunks are grouped as in the audio path: 0 to 2 self-attention, 3 to 5 feed-forward, 6 to
  // 8 text attention, each group ending in its gate.
  auto c = [&](int64_t k) { return ada_chunk(b.scale_shift_table, params.video, k, 9); };
  Array x = x_in + ltx_self_attention(b.attn1, ltx_rms_modulate(x_in, c(1), c(0)), rope.video) * c(2);
  Array p0 = ada_chunk(b.prompt_scale_shift_table, params.prompt, 0, 2);
  Array p1 = ada_chunk(b.prompt_scale_shift_table, params.prompt, 1, 2);
  Array ctx = ltx_modulate(context, p1, p0);
  x = x + ltx_cross_attention(b.attn2, ltx_rms_modulate(x, c(7), c(6)), ctx, std::nullopt, std::nullopt) * c(8);
  std::optional<Array> xa;
  // If any of the three is missing, xa stays empty. The forward loop passes that on, so the audio
  // stays off in the following blocks too.
  if (audio_x && audio_context && params.audio) {
    xa = audio_path(b, x, *audio_x, *audio_context, params, rope);
    // The error goes into both results because the forward loop tests only the video state.
    if (!xa->ok()) return {*xa, xa};
  }
  // This comes after the audio path on purpose: the feed-forward then works on video that already
  // holds the audio-to-video result.
  x = x + ltx_feed_forward(b.ff, ltx_rms_modulate(x, c(4), c(3))) * c(5);
  return {x, xa};
}

LtxModulation ltx_modulation(const LtxTransformer& tr, const Array& t, const Array& sample, bool with_audio) {
  LtxModulation m;
  auto [ts, ts_emb] = ltx_adaln_single(tr.adaln_single, t);
  m.blocks.video = ts;
  m.video_embedded = ts_emb;
  if (with_audio) {
    auto [ats, ats_emb] = ltx_adaln_single(tr.audio_adaln_single, sample);
    m.blocks.audio = ats;
    m.audio_embedded = ats_emb;
  }
  // The text context has its own length, so its parameters follow the per-sample level and not the
  // per-token one.
  m.blocks.prompt = ltx_adaln_params(tr.prompt_adaln_single, sample);
  // These two act on video tokens and follow the possibly per-token level. They are computed
  // without audio as well, since their fields are not optional; the block reads them only in the
  // audio path.
  m.blocks.video_cross = ltx_adaln_params(tr.av_ca_video_scale_shift_adaln_single, t);
  m.blocks.a2v_gate = ltx_adaln_params(tr.av_ca_a2v_gate_adaln_single, t);
  if (with_audio) {
    m.blocks.audio_prompt = ltx_adaln_params(tr.audio_prompt_adaln_single, sample);
    m.blocks.audio_cross = ltx_adaln_params(tr.av_ca_audio_scale_shift_adaln_single, sample);
    m.blocks.v2a_gate = ltx_adaln_params(tr.av_ca_v2a_gate_adaln_single, sample);
  }
  return m;
}

vek::Result<void> LtxTransformerOutput::status() const {
  // The video's error is reported first; the audio is consulted only when the video is fine.
  if (auto s = video.status(); !s) return s;
  if (audio) return audio->status();
  return {};
}

LtxTransformerOutput ltx_transformer_forward(const LtxTransformer& tr, const Array& latents, const Array& context,
                                             const Array& timestep, const std::optional<Array>& audio_latents,
                                             const std::optional<Array>& audio_context, const LtxRopeTables& rope,
                                             const std::optional<Array>& sample_timestep) {
  // A failed timestep passes this test, so its own error travels on instead of being replaced by a
  // rank message.
  if (timestep.ok() && timestep.ndim() != 1 && timestep.ndim() != 2) {
    Array bad = errs::failed_array(errs::timestep_rank(timestep.ndim()));
    return {bad, std::nullopt};
  }
  mlx_ltx::dump_stage("latents_input", latents);
  Array x = bf16(latents);
  mlx_ltx::dump_stage("latents_bf16", x);
  const Array ctx = bf16(context);
  // Per-token levels modulate the video tokens only; the text contexts and the audio stream
  // take the per-sample level, whose length matches theirs.
  const Array t = bf16(timestep);
  const Array ts_sample = sample_level(t, sample_timestep);
  x = ar::qlinear_forward(tr.patchify_proj, x);
  mlx_ltx::dump_stage("patchify_out", x);

  // Audio parameters depend on the latents alone. With latents but no audio context they are
  // computed, and the blocks then skip the audio path.
  LtxModulation mod = ltx_modulation(tr, t, ts_sample, audio_latents.has_value());
  mlx_ltx::dump_stage("timestep_adaln_params", mod.blocks.video);
  mlx_ltx::dump_stage("timestep_embedded", mod.video_embedded);
  const LtxBlockParams& params = mod.blocks;
  const std::optional<Array> actx = bf16(audio_context);
  std::optional<Array> xa;
  if (audio_latents) xa = dense_linear_forward(tr.audio_patchify_proj, bf16(*audio_latents));

  const size_t n = tr.transformer_blocks.size();
  for (size_t i = 0; i < n; ++i) {
    auto [next, next_audio] = ltx_transformer_block(tr.transformer_blocks[i], x, ctx, xa, actx, params, rope);
    x = std::move(next);
    xa = std::move(next_audio);
    // A failure in either stream ends the loop here, since the block copies audio errors into x.
    // The error is returned as the video output, where status() looks first.
    if (!x.ok()) return {x, std::nullopt};
    dump_block(i, n, x);
  }

  LtxTransformerOutput out;
  out.video = ar::qlinear_forward(tr.proj_out, output_stage(tr.scale_shift_table, mod.video_embedded, x));
  mlx_ltx::dump_stage("final_output_video", out.video);
  // xa is now what the last block returned, so the audio output exists only if the audio path ran.
  if (xa) {
    if (!mod.audio_embedded) {
      out.audio = errs::failed_array(std::string(errs::audio_embedded_missing));
    } else {
      out.audio =
          dense_linear_forward(tr.audio_proj_out, output_stage(tr.audio_scale_shift_table, *mod.audio_embedded, *xa));
    }
  }
  return out;
}

}  // namespace vek::backend
