// The array layer's heavy kernels: f32 matmul at prefill shapes beside OpenBLAS's own sgemm
// under the same thread count, and the one-token 4-bit quantized product as GB/s of weight
// read beside a streaming-read bandwidth measured by this binary, at 8 and 2 threads, and the
// row operations of a prefill at each level, a prefill's 4-bit product on int8 and on float32
// input, and plain reads in jobs of a decode step's sizes.
// Weights rotate over enough copies that they come from memory, not from the caches.
// `--kernel_level=NAME` forces a level the CPU has for the benchmarks that run at the active one.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "bench/kernel_level.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"

namespace va = vek::array;

namespace {

constexpr size_t kStreamBytes = size_t{1} << 30;
constexpr size_t kColdBytes = size_t{512} << 20;  // total weight bytes rotated over

__attribute__((target("avx512f"))) uint64_t read_chunk_avx512(const uint64_t* p, size_t n) {
  __m512i a = _mm512_setzero_si512(), b = _mm512_setzero_si512(), c = _mm512_setzero_si512(),
          d = _mm512_setzero_si512();
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm512_xor_si512(a, _mm512_load_si512(p + i));
    b = _mm512_xor_si512(b, _mm512_load_si512(p + i + 8));
    c = _mm512_xor_si512(c, _mm512_load_si512(p + i + 16));
    d = _mm512_xor_si512(d, _mm512_load_si512(p + i + 24));
  }
  return _mm512_reduce_or_epi64(_mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d)));
}

uint64_t read_chunk(const uint64_t* p, size_t n) {
  if (__builtin_cpu_supports("avx512f")) return read_chunk_avx512(p, n);
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// The kStreamBytes both plain-read benchmarks walk, touched once so no page fault is timed.
const uint64_t* stream_buffer() {
  static uint64_t* buf = [] {
    auto* p = static_cast<uint64_t*>(std::aligned_alloc(64, kStreamBytes));
    std::memset(p, 1, kStreamBytes);
    return p;
  }();
  return buf;
}

void BM_StreamRead(benchmark::State& st) {
  va::cpu::set_num_threads(static_cast<int>(st.range(0)));
  const uint64_t* buf = stream_buffer();
  const size_t words = kStreamBytes / 8, chunk = (size_t{1} << 20) / 8;
  std::vector<uint64_t> sink(words / chunk);
  for (auto _ : st) {
    va::cpu::parallel_for(static_cast<int64_t>(words / chunk), 1, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) sink[c] = read_chunk(buf + c * chunk, chunk);
    });
    benchmark::DoNotOptimize(sink.data());
  }
  st.counters["GB/s"] = benchmark::Counter(static_cast<double>(kStreamBytes) * st.iterations() / 1e9,
                                           benchmark::Counter::kIsRate);
}

// A plain read of memory in jobs the size of a decode step's products: the same 1 GiB walked
// in jobs of range(0) KiB, each cut into 32 chunks for the pool, as the products are. Against
// BM_StreamRead it shows what the hand-off and the short bursts cost by themselves.
// range(0): KiB per job; range(1): threads.
void BM_BurstRead(benchmark::State& st) {
  const size_t job = static_cast<size_t>(st.range(0)) << 10;
  va::cpu::set_num_threads(static_cast<int>(st.range(1)));
  const uint64_t* buf = stream_buffer();
  constexpr int64_t kChunks = 32;
  const size_t jobs = kStreamBytes / job, words = job / 8 / kChunks / 32 * 32;
  std::vector<uint64_t> sink(kChunks);
  size_t next = 0;
  for (auto _ : st) {
    const uint64_t* base = buf + (next++ % jobs) * (job / 8);
    va::cpu::parallel_for(kChunks, 1, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) sink[c] = read_chunk(base + c * static_cast<int64_t>(words), words);
    });
    benchmark::DoNotOptimize(sink.data());
  }
  st.counters["GB/s"] = benchmark::Counter(static_cast<double>(words * 8 * kChunks) * st.iterations() / 1e9,
                                           benchmark::Counter::kIsRate);
}

struct QWeights {
  std::vector<va::Quantized> copies;
  double bytes_per_copy = 0;
};

const QWeights& weights_for(int64_t n, int64_t k) {
  static std::map<std::pair<int64_t, int64_t>, QWeights> cache;
  auto it = cache.find({n, k});
  if (it != cache.end()) return it->second;
  QWeights w;
  // One random matrix quantized once; copies of its packed arrays.
  va::Array dense = va::astype(va::random::normal({n, k}, va::Dtype::float32, 0, 0.02f, va::random::key(1)),
                               va::Dtype::bfloat16);
  va::Quantized q = va::quantize(dense, 64, 4);
  w.bytes_per_copy = static_cast<double>(q.weight.nbytes() + q.scales.nbytes() + q.biases.nbytes());
  int copies = std::max<int>(1, static_cast<int>(kColdBytes / w.bytes_per_copy) + 1);
  for (int i = 0; i < copies; ++i) {
    auto dup = [](const va::Array& a) { return va::Array::from_bytes(a.raw(), a.nbytes(), a.dtype(), a.shape()); };
    w.copies.push_back(va::Quantized{dup(q.weight), dup(q.scales), dup(q.biases)});
  }
  return cache.emplace(std::pair{n, k}, std::move(w)).first->second;
}

// range(0): rows N, range(1): K, range(2): threads, range(3): the instruction-set level (an
// index into kAllIsas; the levels this CPU lacks are skipped).
void BM_Q4OneToken(benchmark::State& st) {
  const int64_t n = st.range(0), k = st.range(1);
  const va::cpu::Isa isa = va::cpu::kAllIsas[static_cast<size_t>(st.range(3))];
  va::cpu::testing::ScopedIsa level(isa);
  if (!level.ok()) {
    st.SkipWithError("this CPU lacks the level");
    return;
  }
  va::cpu::set_num_threads(static_cast<int>(st.range(2)));
  const QWeights& w = weights_for(n, k);
  va::Array x = va::astype(va::random::normal({1, k}, va::Dtype::float32, 0, 1, va::random::key(2)), va::Dtype::bfloat16);
  size_t i = 0;
  for (auto _ : st) {
    const va::Quantized& q = w.copies[i++ % w.copies.size()];
    va::Array y = va::quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4);
    benchmark::DoNotOptimize(y.raw());
  }
  st.counters["GB/s"] = benchmark::Counter(w.bytes_per_copy * st.iterations() / 1e9, benchmark::Counter::kIsRate);
  st.SetLabel(std::string(va::cpu::isa_name(va::cpu::active_isa())));
}

// The same product on one weight copy, so it comes from the caches: the kernel's compute rate.
// range(0): rows N, range(1): K, range(2): threads.
void BM_Q4OneTokenCached(benchmark::State& st) {
  const int64_t n = st.range(0), k = st.range(1);
  va::cpu::set_num_threads(static_cast<int>(st.range(2)));
  const QWeights& w = weights_for(n, k);
  va::Array x = va::astype(va::random::normal({1, k}, va::Dtype::float32, 0, 1, va::random::key(2)), va::Dtype::bfloat16);
  const va::Quantized& q = w.copies[0];
  st.SetLabel(std::string(va::cpu::isa_name(va::cpu::active_isa())));
  for (auto _ : st) {
    va::Array y = va::quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4);
    benchmark::DoNotOptimize(y.raw());
  }
  st.counters["GB/s"] = benchmark::Counter(w.bytes_per_copy * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}

// A prefill's product: m rows of x against a 4-bit matrix from the caches, on int8 activations
// (the many-row integer kernel) or in float32 (dequantized tiles on OpenBLAS), as GMAC/s.
// range(0): rows N, range(1): K, range(2): rows of x, range(3): 1 for int8, range(4): kernel level.
void BM_Q4ManyRows(benchmark::State& st) {
  const int64_t n = st.range(0), k = st.range(1), m = st.range(2);
  const auto input = st.range(3) ? va::QuantizedInput::int8 : va::QuantizedInput::float32;
  va::cpu::testing::ScopedIsa level(va::cpu::kAllIsas[static_cast<size_t>(st.range(4))]);
  if (!level.ok()) {
    st.SkipWithError("this CPU lacks the level");
    return;
  }
  const QWeights& w = weights_for(n, k);
  const va::Quantized& q = w.copies[0];
  va::Array x = va::astype(va::random::normal({m, k}, va::Dtype::float32, 0, 1, va::random::key(2)), va::Dtype::bfloat16);
  for (auto _ : st) {
    va::Array y = va::quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4, input);
    benchmark::DoNotOptimize(y.raw());
  }
  st.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(n * k * m) * st.iterations() / 1e9, benchmark::Counter::kIsRate);
  st.SetLabel(std::string(va::cpu::isa_name(va::cpu::active_isa())));
}

// One job of 32 empty chunks on the pool: the fixed cost of a hand-off and its join.
// range(0): threads.
void BM_PoolHandOff(benchmark::State& st) {
  va::cpu::set_num_threads(static_cast<int>(st.range(0)));
  for (auto _ : st) va::cpu::parallel_for(32, 1, [](int64_t b, int64_t e) { benchmark::DoNotOptimize(b + e); });
}

// The cached decode-step product called at the kernel, without the array layer around it.
// range(0): threads.
void BM_Q4OneTokenKernel(benchmark::State& st) {
  const int64_t n = 2048, k = 1024;
  va::cpu::set_num_threads(static_cast<int>(st.range(0)));
  const QWeights& w = weights_for(n, k);
  const va::Quantized& q = w.copies[0];
  std::vector<float> x(static_cast<size_t>(k), 0.5f), y(static_cast<size_t>(n));
  const va::cpu::QMatrix m{static_cast<const uint32_t*>(q.weight.raw()), k * 4 / 32, q.scales.raw(), q.biases.raw(), k / 64,
                           q.scales.dtype(), n, k, 64, 4};
  for (auto _ : st) {
    va::cpu::qmm_t(x.data(), 1, m, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  st.counters["GB/s"] = benchmark::Counter(w.bytes_per_copy * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}

// The small operations of one Qwen3-0.6B decode layer on bfloat16 values, products and
// attention left out: norms, the head reshapes, rope, the residual adds and silu. At decode
// they run on one thread while the others wait, so their fixed cost per call is what counts.
void BM_DecodeLayerSmallOps(benchmark::State& st) {
  const int64_t hidden = 1024, heads = 16, kv = 8, d = 128, inter = 3072;
  auto bf = [](va::Shape s, uint64_t seed) {
    return va::astype(va::random::normal(std::move(s), va::Dtype::float32, 0, 1, va::random::key(seed)), va::Dtype::bfloat16);
  };
  const va::Array h = bf({1, 1, hidden}, 1), w = bf({hidden}, 2), wd = bf({d}, 3);
  const va::Array q_out = bf({1, 1, heads * d}, 4), k_out = bf({1, 1, kv * d}, 5), gate = bf({1, 1, inter}, 6),
                  up = bf({1, 1, inter}, 7), o = bf({1, heads, 1, d}, 8), o_out = bf({1, 1, hidden}, 9);
  int64_t pos = 128;
  for (auto _ : st) {
    va::Array x = va::rms_norm(h, w, 1e-6f);
    va::Array q = va::transpose(va::reshape(q_out, {1, 1, heads, d}), {0, 2, 1, 3});
    va::Array k = va::transpose(va::reshape(k_out, {1, 1, kv, d}), {0, 2, 1, 3});
    q = va::rope(va::rms_norm(q, wd, 1e-6f), static_cast<int>(d), false, 1e6f, 1.0f, pos);
    k = va::rope(va::rms_norm(k, wd, 1e-6f), static_cast<int>(d), false, 1e6f, 1.0f, pos);
    // The attention heads as the output projection's input; its output (o_out) joins the residual.
    va::Array attn = va::reshape(va::transpose(o, {0, 2, 1, 3}), {1, 1, heads * d});
    va::Array r = va::add(h, o_out);
    va::Array x2 = va::rms_norm(r, w, 1e-6f);
    va::Array f = va::multiply(va::activations::silu(gate), up);
    va::Array out = va::add(r, va::reshape(va::slice_axis(f, 2, 0, hidden), {1, 1, hidden}));
    for (const va::Array* a : {&x, &q, &k, &attn, &x2, &out}) {
      if (!a->ok()) {
        st.SkipWithError(a->error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(a->raw());
    }
    ++pos;
  }
}

// The row operations of one Qwen3-0.6B layer at a 128-token prefill, on one thread, as
// elements per second: softmax over [16, 128, 128] scores, sigmoid over [128, 3072] gate
// values, rope over [1, 16, 128, 128] queries. range(0): the operation, range(1): the level.
void BM_PrefillRowOp(benchmark::State& st) {
  const va::cpu::Isa isa = va::cpu::kAllIsas[static_cast<size_t>(st.range(1))];
  va::cpu::testing::ScopedIsa level(isa);
  if (!level.ok()) {
    st.SkipWithError("this CPU lacks the level");
    return;
  }
  va::cpu::set_num_threads(1);
  const int64_t op = st.range(0);
  const va::Shape shape = op == 0 ? va::Shape{16, 128, 128} : op == 1 ? va::Shape{128, 3072} : va::Shape{1, 16, 128, 128};
  va::Array x = va::random::normal(shape, va::Dtype::float32, 0, 2, va::random::key(4));
  for (auto _ : st) {
    va::Array y = op == 0 ? va::softmax(x, {-1}) : op == 1 ? va::sigmoid(x) : va::rope(x, 128, false, 1e6f, 1.0f, 0);
    benchmark::DoNotOptimize(y.raw());
  }
  st.counters["elements/s"] = benchmark::Counter(static_cast<double>(x.size() * st.iterations()), benchmark::Counter::kIsRate);
  st.SetLabel(std::string(op == 0 ? "softmax " : op == 1 ? "sigmoid " : "rope ") + std::string(va::cpu::isa_name(isa)));
}

// The scalar library exponential over the softmax's element count: what each element cost
// before the vector forms.
void BM_LibraryExp(benchmark::State& st) {
  std::vector<float> v = *va::random::normal({16 * 128 * 128}, va::Dtype::float32, 0, 2, va::random::key(4)).to_vector<float>();
  for (auto _ : st) {
    for (float& f : v) f = std::exp(f - 8.0f);
    benchmark::DoNotOptimize(v.data());
  }
  st.counters["elements/s"] = benchmark::Counter(static_cast<double>(v.size() * st.iterations()), benchmark::Counter::kIsRate);
}

// y = x @ W^T, x [M, K], W [N, K]: range(0..2) M, K, N; range(3) threads.
void BM_MatmulArray(benchmark::State& st) {
  const int64_t m = st.range(0), k = st.range(1), n = st.range(2);
  va::cpu::set_num_threads(static_cast<int>(st.range(3)));
  va::Array x = va::random::normal({m, k}, va::Dtype::float32, 0, 1, va::random::key(3));
  va::Array w = va::random::normal({n, k}, va::Dtype::float32, 0, 1, va::random::key(4));
  for (auto _ : st) {
    va::Array y = va::matmul(x, va::transpose(w));
    benchmark::DoNotOptimize(y.raw());
  }
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_MatmulOpenBLAS(benchmark::State& st) {
  const int64_t m = st.range(0), k = st.range(1), n = st.range(2);
  const int threads = static_cast<int>(st.range(3));
  va::cpu::set_num_threads(threads);
  std::vector<float> x = *va::random::normal({m, k}, va::Dtype::float32, 0, 1, va::random::key(3)).to_vector<float>();
  std::vector<float> w = *va::random::normal({n, k}, va::Dtype::float32, 0, 1, va::random::key(4)).to_vector<float>();
  std::vector<float> y(static_cast<size_t>(m * n));
  openblas_set_num_threads(threads);  // OpenBLAS's own threading, as a program using it would
  for (auto _ : st) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, x.data(), static_cast<int>(k), w.data(), static_cast<int>(k), 0.0f, y.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(y.data());
  }
  openblas_set_num_threads(1);
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void matmul_shapes(benchmark::internal::Benchmark* b) {
  for (int t : {8, 2}) {
    for (auto s : std::vector<std::array<int64_t, 3>>{{128, 4096, 4096}, {512, 4096, 4096}, {512, 1024, 3072}, {2048, 1024, 1024}}) {
      b->Args({s[0], s[1], s[2], t});
    }
  }
}

}  // namespace

BENCHMARK(BM_StreamRead)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// The sizes of Qwen3-0.6B's 4-bit products at decode: q, k and v together; o; gate and up; down.
BENCHMARK(BM_BurstRead)->ArgNames({"KiB", "threads"})->ArgsProduct({{2304, 1152, 3456, 1728}, {8, 2}})->UseRealTime()->Unit(benchmark::kMicrosecond);
void q4_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "k", "threads", "level"});
  for (size_t level = 0; level < va::cpu::kAllIsas.size(); ++level) {
    const auto l = static_cast<int64_t>(level);
    for (int64_t t : {8, 2}) {
      b->Args({4096, 4096, t, l});
      if (va::cpu::kAllIsas[level] != va::cpu::Isa::portable) b->Args({151936, 1024, t, l});
    }
  }
}

// The products of one Qwen3-0.6B decode step (q, k and v share an input, as do gate and up), at
// the level the CPU would choose: small products are where fixed costs per call show.
void q4_decode_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "k", "threads", "level"});
  const auto best = std::find(va::cpu::kAllIsas.begin(), va::cpu::kAllIsas.end(), va::cpu::active_isa());
  const auto l = static_cast<int64_t>(best - va::cpu::kAllIsas.begin());
  for (int64_t t : {8, 2, 1}) {
    for (auto [rows, k] : {std::pair<int64_t, int64_t>{2048, 1024}, {1024, 2048}, {3072, 1024}, {1024, 3072}}) {
      b->Args({rows, k, t, l});
    }
  }
}

BENCHMARK(BM_Q4OneToken)
    ->Apply(q4_decode_shapes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Q4OneToken)
    ->Apply(q4_shapes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Q4OneTokenCached)->Args({4096, 4096, 1})->Args({4096, 4096, 2})->Args({4096, 4096, 8})->UseRealTime()->Unit(benchmark::kMicrosecond);
// A decode-step product from the caches: what is left is compute and the fixed cost of a call.
BENCHMARK(BM_Q4OneTokenCached)->Args({2048, 1024, 1})->Args({2048, 1024, 2})->Args({2048, 1024, 8})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLayerSmallOps)->Unit(benchmark::kMicrosecond);
// The SIMD levels (the portable form would take minutes at 4,096 rows).
BENCHMARK(BM_Q4ManyRows)
    ->ArgNames({"rows", "k", "m", "int8", "level"})
    ->ArgsProduct({{3072}, {1024}, {128, 4096}, {0, 1}, {1, 2, 3, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolHandOff)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Q4OneTokenKernel)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
void row_op_levels(benchmark::internal::Benchmark* b) {
  b->ArgNames({"op", "level"});
  for (int64_t op = 0; op < 3; ++op) {
    for (size_t level = 0; level < va::cpu::kAllIsas.size(); ++level) b->Args({op, static_cast<int64_t>(level)});
  }
}
BENCHMARK(BM_PrefillRowOp)->Apply(row_op_levels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatmulArray)->Apply(matmul_shapes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatmulOpenBLAS)->Apply(matmul_shapes)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  benchmark::AddCustomContext("openblas core", va::cpu::blas_core_name());
  // The level the kernels run at unless a benchmark forces another one.
  benchmark::AddCustomContext("kernel level", std::string(va::cpu::isa_name(va::cpu::best_isa())));
  if (!vek::bench::take_kernel_level_flag(argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
