// LTX transformer speed at the default video (768 × 512, 41 frames: 2304 video tokens, 43 audio
// tokens, 1024 text positions per stream) with random 4-bit weights (group 64, bf16 scales) of
// the real shapes (video width 4096 = 32 heads of 128, audio width 2048 = 32 heads of 64,
// feed-forwards 4× wide). One block, and one denoising step cut to kStepBlocks blocks that all
// reuse one block's weights (48 blocks would hold about 10 GB); the whole step is that figure
// plus 48 − kStepBlocks more blocks, read off the block figure. GFLOP/s counts the products of
// the linear layers and of the attentions. OpenBLAS's own sgemm and the array layer's 4-bit
// product run at the widest product's shape in the same binary.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/model_bench.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-models/ltx/ltx_transformer.hpp"

namespace ar = vek::array;
using namespace vek::backend;
using namespace vek::bench;

namespace {

// Default configuration, from which the widths below are read. It has to stay above them, since
// objects at namespace scope are initialised from top to bottom within a file.
const LtxConfig kConfig;
const auto D = static_cast<int64_t>(kConfig.hidden), Da = static_cast<int64_t>(kConfig.audio_hidden);
const auto kLatent = static_cast<int64_t>(kConfig.latent_channels);
const auto kAudioLatent = static_cast<int64_t>(kConfig.audio_latent_channels);
// The token grid of the default video: 24 columns and 16 rows of 32 pixels make 768 × 512, and 6 *
// 16 * 24 = 2304 tokens.
constexpr int64_t kFrames = 6, kRows = 16, kCols = 24, kVideo = kFrames * kRows * kCols;
constexpr int64_t kAudio = 43, kText = 1024;
// Sets both the blocks that transformer() holds and the blocks that step_flops counts, so the
// GFLOP/s figure stays right when it changes.
constexpr int kStepBlocks = 2;

// An unquantised bf16 layer, used for the two audio projections where the video stream has 4-bit
// ones. The weight range shrinks with the square root of the input width, which keeps the outputs
// from growing with it.
DenseLinear dense(int64_t out, int64_t in) {
  const float s = 1.0f / std::sqrt(static_cast<float>(in));
  return {random_bf16({out, in}, -s, s), random_bf16({out}, -0.01f, 0.01f)};
}

// The last layer puts out k vectors of the given width for each timestep row. With k = 9 and width
// 4096 that is 36,864 values, and k has to agree with the rows of the scale-shift tables the
// output is used with.
LtxAdaLayerNormSingle adaln(int64_t width, int64_t k) {
  return {random_q4(width, 256), random_q4(width, width), random_q4(k * width, width)};
}

// Queries come from a stream of q_width, keys and values from one of kv_width, and all are
// projected to inner = heads * head_dim. The output goes back to q_width, so it can be added to
// the query stream. For audio to video, 4096-wide queries and 2048-wide keys meet at 32 * 64 =
// 2048.
LtxAttention attention(int64_t q_width, int64_t kv_width, int64_t heads, int64_t head_dim) {
  const int64_t inner = heads * head_dim;
  LtxAttention a;
  a.to_q = random_q4(inner, q_width);
  a.to_k = random_q4(inner, kv_width);
  a.to_v = random_q4(inner, kv_width);
  a.to_out = random_q4(q_width, inner);
  // One logit per head, computed from the query stream.
  a.to_gate_logits = random_q4(heads, q_width);
  a.q_norm = {random_bf16({inner}, 0.9f, 1.1f), 1e-6f};
  a.k_norm = {random_bf16({inner}, 0.9f, 1.1f), 1e-6f};
  a.heads = static_cast<uint64_t>(heads);
  a.head_dim = static_cast<uint64_t>(head_dim);
  return a;
}

LtxFeedForward feed_forward(int64_t width) { return {random_q4(4 * width, width), random_q4(width, 4 * width)}; }

ar::Array table(int64_t rows, int64_t width) { return random_bf16({rows, width}, -0.1f, 0.1f); }

LtxTransformerBlock block() {
  const auto H = static_cast<int64_t>(kConfig.heads), Dh = static_cast<int64_t>(kConfig.head_dim);
  const auto Ha = static_cast<int64_t>(kConfig.audio_heads), Dha = static_cast<int64_t>(kConfig.audio_head_dim);
  LtxTransformerBlock b;
  b.attn1 = attention(D, D, H, Dh);
  b.attn2 = attention(D, D, H, Dh);
  b.ff = feed_forward(D);
  b.scale_shift_table = table(9, D);
  b.prompt_scale_shift_table = table(2, D);
  b.audio_attn1 = attention(Da, Da, Ha, Dha);
  b.audio_attn2 = attention(Da, Da, Ha, Dha);
  b.audio_ff = feed_forward(Da);
  b.audio_scale_shift_table = table(9, Da);
  b.audio_prompt_scale_shift_table = table(2, Da);
  // The first width is that of the stream being updated, the second that of the stream it reads.
  // Both directions use the audio heads, so the products run at the audio width.
  b.audio_to_video_attn = attention(D, Da, Ha, Dha);
  b.video_to_audio_attn = attention(Da, D, Ha, Dha);
  // Five rows per stream, matching the four scale-shift vectors and one gate vector that the av_ca
  // modules in transformer() produce.
  b.scale_shift_table_a2v_ca_audio = table(5, Da);
  b.scale_shift_table_a2v_ca_video = table(5, D);
  return b;
}

// Built once, on the first call, and shared by BM_Block and BM_Step at every thread count.
const LtxTransformer& transformer() {
  static const LtxTransformer t = [] {
    LtxTransformer m;
    m.patchify_proj = random_q4(D, kLatent);
    m.proj_out = random_q4(kLatent, D);
    m.adaln_single = adaln(D, 9);
    m.prompt_adaln_single = adaln(D, 2);
    m.scale_shift_table = table(2, D);
    m.audio_patchify_proj = dense(Da, kAudioLatent);
    m.audio_proj_out = dense(kAudioLatent, Da);
    m.audio_adaln_single = adaln(Da, 9);
    m.audio_prompt_adaln_single = adaln(Da, 2);
    m.audio_scale_shift_table = table(2, Da);
    m.av_ca_a2v_gate_adaln_single = adaln(D, 1);
    m.av_ca_v2a_gate_adaln_single = adaln(Da, 1);
    m.av_ca_video_scale_shift_adaln_single = adaln(D, 4);
    m.av_ca_audio_scale_shift_adaln_single = adaln(Da, 4);
    // block() runs once and its result fills every entry, so a larger kStepBlocks generates no
    // further random weights.
    m.transformer_blocks.assign(kStepBlocks, block());
    return m;
  }();
  return t;
}

struct Inputs {
  ar::Array latents, context, audio_latents, audio_context, timestep;
  LtxRopeTables rope;
};

// One fixed set of inputs for both benchmarks. The text contexts already have the streams' hidden
// widths, 4096 and 2048, while the latents still have their channel widths and need the patchify
// projections.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs i;
    i.latents = random_normal({1, kVideo, kLatent});
    i.context = random_normal({1, kText, D});
    i.audio_latents = random_normal({1, kAudio, kAudioLatent});
    i.audio_context = random_normal({1, kText, Da});
    i.timestep = ar::Array::from_vector(std::vector<float>{0.9f});
    // The grid and audio length have to be the ones behind kVideo and kAudio, since the tables
    // hold positions for exactly those tokens.
    i.rope = *build_ltx_rope_tables(kFrames, kRows, kCols, kAudio, kConfig.heads, kConfig.head_dim,
                                    kConfig.audio_heads, kConfig.audio_head_dim, 24.0f);
    return i;
  }();
  return in;
}

// Multiply-adds ×2 of one block's products (timestep modules are one row each and left out).
double block_flops() {
  const double T = kVideo, Ta = kAudio, S = kText, d = D, da = Da;
  const double video = T * 16 * d * d + 2 * S * d * d + 2 * T * T * d + 2 * T * S * d;
  const double audio = Ta * 16 * da * da + 2 * S * da * da + 2 * Ta * Ta * da + 2 * Ta * S * da;
  // The terms are the query and output projections, the key and value projections, then the scores
  // and the weighted sum. The inner width is da in both directions, so the video side costs d * da
  // per token and projection.
  const double a2v = 2 * T * d * da + 2 * Ta * da * da + 2 * T * Ta * da;
  const double v2a = 2 * Ta * da * da + 2 * T * d * da + 2 * Ta * T * da;
  return 2 * (video + audio + a2v + v2a);
}
double step_flops(int blocks) {
  // Adds the projections into and out of the blocks to the blocks' own work. The inner 2.0 stands
  // for the two projections of a stream, the outer one for a multiply and an add.
  return 2.0 * (2.0 * kVideo * kLatent * D + 2.0 * kAudio * kAudioLatent * Da) + blocks * block_flops();
}

// Marks the benchmark as failed and returns true; the caller then has to return at once, because a
// skipped benchmark must not go on with its loop.
bool failed(benchmark::State& st, const vek::Result<void>& status) {
  if (status) return false;
  st.SkipWithError(status.error().message.c_str());
  return true;
}

void BM_Block(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const LtxTransformer& t = transformer();
  const Inputs& in = inputs();
  // The per-call parameters and the patchified streams, as the forward hands them to a block.
  const ar::Array ts = ar::astype(in.timestep, ar::Dtype::bfloat16);
  // Modulation and both projections are done once, ahead of the loop, which leaves only the block
  // in the loop, as block_flops() assumes.
  const LtxBlockParams p = ltx_modulation(t, ts, ts, true).blocks;
  const ar::Array x = ar::qlinear_forward(t.patchify_proj, in.latents);
  const ar::Array xa = dense_linear_forward(t.audio_patchify_proj, in.audio_latents);
  for (auto _ : st) {
    auto [v, a] = ltx_transformer_block(t.transformer_blocks[0], x, in.context, xa, in.audio_context, p, in.rope);
    if (failed(st, v.status())) return;
    benchmark::DoNotOptimize(v.raw());
  }
  report_gflops(st, block_flops());
}

void BM_Step(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const Inputs& in = inputs();
  for (auto _ : st) {
    // Takes the raw latents, so modulation and the projections in and out are part of the measured
    // time, unlike in BM_Block.
    LtxTransformerOutput out = ltx_transformer_forward(transformer(), in.latents, in.context, in.timestep,
                                                       in.audio_latents, in.audio_context, in.rope);
    if (failed(st, out.status())) return;
    benchmark::DoNotOptimize(out.video.raw());
  }
  report_gflops(st, step_flops(kStepBlocks));
  st.counters["blocks"] = kStepBlocks;
}

// The four ranges are m, k, n and threads, in the order product_shapes gives them.
void BM_OpenBlasSgemm(benchmark::State& st) { run_sgemm(st, st.range(0), st.range(1), st.range(2), static_cast<int>(st.range(3))); }
void BM_Q4Matmul(benchmark::State& st) { run_q4_matmul(st, st.range(0), st.range(1), st.range(2), static_cast<int>(st.range(3))); }

// The video feed-forward's two products, the widest of a block.
void product_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "k", "n", "threads"});
  for (int64_t t : {8, 2}) {
    // 2304 tokens from 4096 to 16,384 values, then back. Both need the same 2 * 2304 * 4096 *
    // 16,384 operations, about 309 billion, so their times compare directly.
    b->Args({kVideo, D, 4 * D, t});
    b->Args({kVideo, 4 * D, D, t});
  }
}

}  // namespace

BENCHMARK(BM_OpenBlasSgemm)->Apply(product_shapes)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q4Matmul)->Apply(product_shapes)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
// A single iteration is enough work to time here, while the bare products above repeat for at
// least two seconds.
BENCHMARK(BM_Block)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  benchmark::AddCustomContext("openblas core", ar::cpu::blas_core_name());
  benchmark::AddCustomContext("kernel level", std::string(ar::cpu::isa_name(ar::cpu::active_isa())));
  benchmark::AddCustomContext("weights", "4-bit, group 64, bf16 scales; activations float32");
  benchmark::AddCustomContext("step blocks", std::to_string(kStepBlocks) + " of 48 (same weights each)");
  benchmark::Initialize(&argc, argv);
  // Has to follow Initialize, which takes the flags it knows out of argv; what is left is an error
  // and stops the run before any model is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
