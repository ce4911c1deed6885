// Flux transformer speed at 512 × 512 (1024 image tokens, 512 text tokens) with random 4-bit
// weights (group 64, bf16 scales) of the real shapes (width 3072, 24 heads of 128, MLP 12288):
// one double block, one single block and one whole denoising step (the embedders, 8 double and
// 38 single blocks, the output; the step reuses one double and one single block's weights, so
// it reads the same shapes without holding 4.5 GB of them). GFLOP/s counts the products of the
// linear layers and of the attention; OpenBLAS's own sgemm, the 4-bit product and the float32
// product of the array layer run at the shapes of the widest products in the same binary, to
// read the ratios off one run. `--kernel_level=NAME` forces a level the CPU has.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdlib>
#include <random>

#include "bench/kernel_level.hpp"
#include "bench/model_bench.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-models/flux/flux_steps.hpp"

namespace ar = vek::array;
using namespace vek::backend;
using vek::bench::random_q4;
using vek::bench::report_gflops;
using vek::bench::Threads;

namespace {

constexpr int64_t C = 3072, H = 24, D = 128, MLP = 12288, T5 = 4096, CLIP = 768;
constexpr int64_t kImage = 1024, kText = 512, kTokens = kImage + kText;
constexpr int kDouble = 8, kSingle = 38;

ar::Array norm_weight() { return vek::bench::random_bf16({D}, 0.9f, 1.1f); }

FluxJointBlock double_block() {
  FluxJointBlock b;
  FluxJointAttention& a = b.attn;
  for (QLinear* l : {&a.to_q, &a.to_k, &a.to_v, &a.to_out, &a.add_q_proj, &a.add_k_proj, &a.add_v_proj, &a.to_add_out})
    *l = random_q4(C, C);
  a.norm_q = norm_weight();
  a.norm_k = norm_weight();
  a.norm_added_q = norm_weight();
  a.norm_added_k = norm_weight();
  a.heads = H;
  a.head_dim = D;
  b.ff = {random_q4(MLP, C), random_q4(C, MLP), 0};
  b.ff_context = {random_q4(MLP, C), random_q4(C, MLP), 1};
  b.norm1 = {random_q4(6 * C, C), 6};
  b.norm1_context = {random_q4(6 * C, C), 6};
  return b;
}

FluxSingleBlock single_block() {
  FluxSingleBlock s;
  s.to_q = random_q4(C, C);
  s.to_k = random_q4(C, C);
  s.to_v = random_q4(C, C);
  s.proj_mlp = random_q4(MLP, C);
  s.proj_out = random_q4(C, C + MLP);
  s.norm = {random_q4(3 * C, C), 3};
  s.norm_q = norm_weight();
  s.norm_k = norm_weight();
  s.heads = H;
  s.head_dim = D;
  return s;
}

const FluxTransformer& transformer() {
  static const FluxTransformer t = [] {
    FluxTransformer m;
    m.x_embedder = random_q4(C, 64);
    m.context_embedder = random_q4(C, T5);
    m.timestep_embedder = {random_q4(C, 256), random_q4(C, C)};
    m.text_embedder = {random_q4(C, CLIP), random_q4(C, C)};
    m.guidance_embedder = {random_q4(C, 256), random_q4(C, C)};
    m.norm_out = {random_q4(2 * C, C), 2};
    m.proj_out = random_q4(64, C);
    m.transformer_blocks.assign(kDouble, double_block());
    m.single_transformer_blocks.assign(kSingle, single_block());
    return m;
  }();
  return t;
}

struct Inputs {
  ar::Array latents, text, pooled, t_emb, g_emb, x, c, h, vec;
  RopeTables tables;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs i;
    auto normal = vek::bench::random_normal;
    i.latents = normal({1, kImage, 64});
    i.text = normal({1, kText, T5});
    i.pooled = normal({1, CLIP});
    i.t_emb = flux_timestep_embedding(980.0f);
    i.g_emb = flux_timestep_embedding(3500.0f);
    i.x = normal({1, kImage, C});
    i.c = normal({1, kText, C});
    i.h = normal({1, kTokens, C});
    i.vec = normal({1, C});
    i.tables = build_flux_position_tables(kText, 32, 32);
    return i;
  }();
  return in;
}

// Multiply-adds ×2 of the products of one block (modulation rows are one token each).
double attention_flops() { return 2.0 * 2.0 * kTokens * kTokens * C; }
double double_block_flops() {
  const double img = 4.0 * C * C + 2.0 * C * MLP, txt = img;
  return 2.0 * (kImage * img + kText * txt + 2 * 6.0 * C * C) + attention_flops();
}
double single_block_flops() {
  return 2.0 * (kTokens * (3.0 * C * C + C * MLP + (C + MLP) * C) + 3.0 * C * C) + attention_flops();
}
double step_flops() {
  const double embed = 2.0 * (kImage * 64.0 * C + kText * static_cast<double>(T5) * C + kImage * 64.0 * C);
  return embed + kDouble * double_block_flops() + kSingle * single_block_flops();
}

void BM_DoubleBlock(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const FluxJointBlock& b = transformer().transformer_blocks[0];
  const Inputs& in = inputs();
  for (auto _ : st) {
    auto [x, c] = flux_joint_block_forward(b, in.x, in.c, in.vec, in.tables, 1);
    if (!x.ok() || !c.ok()) {
      st.SkipWithError((x.ok() ? c : x).error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(x.raw());
  }
  report_gflops(st, double_block_flops());
}

void BM_SingleBlock(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const FluxSingleBlock& b = transformer().single_transformer_blocks[0];
  const Inputs& in = inputs();
  for (auto _ : st) {
    ar::Array h = flux_single_block_forward(b, in.h, in.vec, in.tables);
    if (!h.ok()) {
      st.SkipWithError(h.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(h.raw());
  }
  report_gflops(st, single_block_flops());
}

void BM_DenoisingStep(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const Inputs& in = inputs();
  const std::vector<float> sigmas = flux_sigmas(20);
  for (auto _ : st) {
    ar::Array pred = flux_transformer_forward(transformer(), in.latents, in.text, in.pooled, in.t_emb, in.g_emb, in.tables);
    ar::Array next = flux_euler_step(sigmas, pred, 0, in.latents);
    if (!next.ok()) {
      st.SkipWithError(next.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(next.raw());
  }
  report_gflops(st, step_flops());
}

// OpenBLAS's own threaded sgemm, y = x · Wᵀ, at the block's widest products.
void BM_OpenBlasSgemm(benchmark::State& st) {
  vek::bench::run_sgemm(st, st.range(0), st.range(1), st.range(2), static_cast<int>(st.range(3)));
}

// The array layer's products alone at the same shape: the 4-bit product (dequantized weight
// tiles multiplied on OpenBLAS) and the float32 product, to see how much of a block's gap to
// sgemm lies in them.
void BM_Q4Matmul(benchmark::State& st) {
  vek::bench::run_q4_matmul(st, st.range(0), st.range(1), st.range(2), static_cast<int>(st.range(3)));
}

void BM_ArrayMatmul(benchmark::State& st) {
  const int64_t m = st.range(0), k = st.range(1), n = st.range(2);
  Threads pool(static_cast<int>(st.range(3)));
  ar::Array x = ar::random::normal({m, k}, ar::Dtype::float32, 0, 1, ar::random::key(3));
  ar::Array w = ar::random::normal({n, k}, ar::Dtype::float32, 0, 1, ar::random::key(4));
  for (auto _ : st) {
    ar::Array y = ar::matmul(x, ar::transpose(w));
    benchmark::DoNotOptimize(y.raw());
  }
  report_gflops(st, 2.0 * m * n * k);
}

void product_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "k", "n", "threads"});
  for (int64_t t : {8, 2}) {
    b->Args({kTokens, C, MLP, t});
    b->Args({kTokens, C + MLP, C, t});
  }
}

}  // namespace

BENCHMARK(BM_OpenBlasSgemm)->Apply(product_shapes)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q4Matmul)->Apply(product_shapes)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayMatmul)->Apply(product_shapes)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoubleBlock)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleBlock)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenoisingStep)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!vek::bench::take_kernel_level_flag(argc, argv)) return 1;
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  benchmark::AddCustomContext("openblas core", ar::cpu::blas_core_name());
  benchmark::AddCustomContext("kernel level", std::string(ar::cpu::isa_name(ar::cpu::active_isa())));
  benchmark::AddCustomContext("weights", "4-bit, group 64, bf16 scales; activations float32");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
