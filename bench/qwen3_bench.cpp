// Qwen3 prefill and decode speed on a random-weight model of Qwen3-0.6B's shape at 4 bits
// (group 64, bf16 scales, tied quantized embedding), at a short context and at 4,096 tokens;
// decode also on the same shape at 8 bits. Decode is also given as a fraction of the bound set
// by this machine's streaming-read bandwidth (measured by this binary) and the bytes each token
// reads: every weight once plus the key-value cache. Prints the kernel level that ran; `--kernel_level=NAME` (avx2, avx512,
// ...) forces a level the CPU has, to measure it on a machine with a higher one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <map>
#include <random>
#include <vector>

#include "bench/kernel_level.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace ar = vek::array;
using namespace vek::backend;

namespace {

constexpr int64_t kHidden = 1024, kInter = 3072, kLayers = 28, kHeads = 16, kKv = 8, kHeadDim = 128,
                  kVocab = 151936, kGroup = 64;
constexpr int64_t kShort = 128, kLong = 4096;

// The bytes of a model's weights, each read once per token.
std::map<int, double> g_weight_bytes;

ar::Array random_words(int64_t rows, int64_t words, uint64_t seed) {
  std::vector<uint32_t> w(static_cast<size_t>(rows * words));
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    uint64_t r = rng();
    w[i] = static_cast<uint32_t>(r);
    w[i + 1] = static_cast<uint32_t>(r >> 32);
  }
  return ar::Array::from_vector(std::move(w), {rows, words});
}

ar::Array small_bf16(const ar::Shape& shape, float lo, float hi, uint64_t seed) {
  return ar::astype(ar::random::uniform(shape, lo, hi, ar::Dtype::float32, ar::random::key(seed)), ar::Dtype::bfloat16);
}

QLinear qlinear(int64_t out, int64_t in, int bits, uint64_t seed) {
  QLinear l;
  l.weight = random_words(out, in * bits / 32, seed);
  l.scales = small_bf16({out, in / kGroup}, 0.001f, 0.003f, seed + 1);
  l.biases = small_bf16({out, in / kGroup}, -0.02f, -0.01f, seed + 2);
  l.quantized = true;
  l.group_size = kGroup;
  l.bits = bits;
  l.input = ar::QuantizedInput::int8;  // as the loader sets it
  g_weight_bytes[bits] += static_cast<double>(l.weight.nbytes() + l.scales->nbytes() + l.biases->nbytes());
  return l;
}

RmsNorm norm(int64_t n, int bits, uint64_t seed) {
  RmsNorm r{small_bf16({n}, 0.9f, 1.1f, seed), 1e-6f};
  g_weight_bytes[bits] += static_cast<double>(r.weight.nbytes());
  return r;
}

// The model at `bits` (4 or 8), built on first use.
Qwen3Backend build_model(int bits) {
  Qwen3Backend m;
  Qwen3Config& c = m.config;
  c.hidden_size = kHidden;
  c.intermediate_size = kInter;
  c.num_hidden_layers = kLayers;
  c.num_attention_heads = kHeads;
  c.num_key_value_heads = kKv;
  c.head_dim = kHeadDim;
  c.vocab_size = kVocab;
  c.rms_norm_eps = 1e-6f;
  c.quantization = QuantConfig{kGroup, bits};
  m.model.config = c;
  QLinear embed = qlinear(kVocab, kHidden, bits, 1);
  m.model.embed_tokens.quantized = true;
  m.model.embed_tokens.weight = embed.weight;
  m.model.embed_tokens.scales = embed.scales;
  m.model.embed_tokens.biases = embed.biases;
  m.model.embed_tokens.group_size = kGroup;
  m.model.embed_tokens.bits = bits;
  m.model.lm_head = embed;  // tied, as in the real model
  auto rope = std::make_shared<const RopeSettings>(RopeSettings{kHeadDim, 1000000.0f});
  for (int64_t i = 0; i < kLayers; ++i) {
    uint64_t s = 1000 * (static_cast<uint64_t>(i) + 1);
    Qwen3Layer l;
    l.input_layernorm = norm(kHidden, bits, s);
    l.post_attention_layernorm = norm(kHidden, bits, s + 1);
    l.self_attn.q_proj = qlinear(kHeads * kHeadDim, kHidden, bits, s + 10);
    l.self_attn.k_proj = qlinear(kKv * kHeadDim, kHidden, bits, s + 20);
    l.self_attn.v_proj = qlinear(kKv * kHeadDim, kHidden, bits, s + 30);
    l.self_attn.o_proj = qlinear(kHidden, kHeads * kHeadDim, bits, s + 40);
    l.self_attn.q_norm = norm(kHeadDim, bits, s + 2);
    l.self_attn.k_norm = norm(kHeadDim, bits, s + 3);
    Qwen3FeedForward::Dense d{qlinear(kInter, kHidden, bits, s + 50), qlinear(kInter, kHidden, bits, s + 60),
                              qlinear(kHidden, kInter, bits, s + 70)};
    l.mlp.kind = std::move(d);
    l.num_attention_heads = kHeads;
    l.num_key_value_heads = kKv;
    l.head_dim = kHeadDim;
    l.rope = rope;
    m.model.layers.push_back(std::move(l));
  }
  m.model.norm = norm(kHidden, bits, 7);
  return m;
}

Qwen3Backend& model(int bits = 4) {
  if (bits == 8) {
    static Qwen3Backend b = build_model(8);
    return b;
  }
  static Qwen3Backend b = build_model(4);
  return b;
}

std::vector<uint32_t> prompt(int64_t n) {
  std::vector<uint32_t> ids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = static_cast<uint32_t>((i * 7919 + 13) % kVocab);
  return ids;
}

// Caches after a prefill of n tokens, kept so the decode runs need not prefill again.
std::map<int64_t, std::vector<std::pair<ar::Array, ar::Array>>> g_caches;

void save_caches(int64_t n, Qwen3Backend& b) {
  std::vector<std::pair<ar::Array, ar::Array>> c;
  for (auto& l : b.model.layers) c.emplace_back(*l.cache.keys(), *l.cache.values());
  g_caches[n] = std::move(c);
}

// Into either model: both have the same shape.
bool restore_caches(int64_t n, Qwen3Backend& b) {
  auto it = g_caches.find(n);
  if (it == g_caches.end()) return false;
  auto& layers = b.model.layers;
  for (size_t i = 0; i < layers.size(); ++i) layers[i].cache.assign(it->second[i].first, it->second[i].second);
  return true;
}

// Streaming read of 1 GiB over the array layer's threads, as the array benchmark measures it.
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

// One streaming read of 1 GiB over the array layer's threads, in GB/s.
double stream_pass() {
  constexpr size_t bytes = size_t{1} << 30;
  static uint64_t* const buf = [] {
    auto* p = static_cast<uint64_t*>(std::aligned_alloc(64, bytes));
    std::memset(p, 1, bytes);
    return p;
  }();
  const size_t words = bytes / 8, chunk = (size_t{1} << 20) / 8;
  std::vector<uint64_t> sink(words / chunk);
  auto t0 = std::chrono::steady_clock::now();
  ar::cpu::parallel_for(static_cast<int64_t>(words / chunk), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) sink[static_cast<size_t>(c)] = read_chunk(buf + c * static_cast<int64_t>(chunk), chunk);
  });
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(sink.data());
  return static_cast<double>(bytes) / s / 1e9;
}

// The best of 10 passes, taken once.
double stream_bandwidth() {
  static double gbps = [] {
    double best = 0;
    for (int r = 0; r < 10; ++r) best = std::max(best, stream_pass());
    return best;
  }();
  return gbps;
}

// Minor page faults of this process so far: fresh memory a step touches costs one per page.
long page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The counters report page faults per step (decode) or per prompt (prefill).
void BM_Prefill(benchmark::State& st) {
  const int64_t n = st.range(0);
  Qwen3Backend& b = model();
  auto ids = prompt(n);
  const long faults = page_faults();
  for (auto _ : st) {
    b.clear_kv_cache();
    auto r = qwen3_forward(b, ids, 0);
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  st.counters["page_faults"] = static_cast<double>(page_faults() - faults) / static_cast<double>(st.iterations());
  save_caches(n, b);
  st.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& st) {
  const int64_t n = st.range(0);
  const int bits = static_cast<int>(st.range(1));
  Qwen3Backend& b = model(bits);
  if (!restore_caches(n, b)) {
    // Decode speed does not depend on the cached values: random ones (in the bfloat16 the model
    // writes) stand in for a prefill.
    b.clear_kv_cache();
    for (auto& l : b.model.layers) {
      l.cache.assign(ar::astype(ar::random::normal({1, kKv, n, kHeadDim}), ar::Dtype::bfloat16),
                     ar::astype(ar::random::normal({1, kKv, n, kHeadDim}), ar::Dtype::bfloat16));
    }
    save_caches(n, b);
  }
  // One step outside the timing: it moves the cache into storage with room to grow.
  {
    std::vector<uint32_t> one{1};
    (void)qwen3_forward(b, one, static_cast<uint64_t>(n));
  }
  // On a shared host the memory's rate changes from one second to the next: the bound comes
  // from streaming reads taken just before and just after the steps (not between them, where
  // they would push the cache out of the last level), their median.
  std::vector<double> passes;
  for (int i = 0; i < 5; ++i) passes.push_back(stream_pass());
  uint64_t pos = static_cast<uint64_t>(n) + 1;
  double kv_bytes = 0;
  const long faults = page_faults();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    std::vector<uint32_t> one{static_cast<uint32_t>(pos % kVocab)};
    auto r = qwen3_forward(b, one, pos);
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      return;
    }
    ++pos;
    // The cache read by this step: keys and values of every position, every layer.
    kv_bytes += 2.0 * kLayers * kKv * kHeadDim * static_cast<double>(b.model.layers[0].cache.keys()->itemsize()) *
                static_cast<double>(pos);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  restore_caches(n, b);
  for (int i = 0; i < 5; ++i) passes.push_back(stream_pass());
  std::nth_element(passes.begin(), passes.begin() + static_cast<ptrdiff_t>(passes.size() / 2), passes.end());
  const double bw = passes[passes.size() / 2];
  const double best = *std::max_element(passes.begin(), passes.end());
  const double steps = static_cast<double>(st.iterations());
  const double bytes_per_token = g_weight_bytes[bits] + kv_bytes / steps;
  st.counters["tokens/s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
  st.counters["page_faults"] = static_cast<double>(page_faults() - faults) / steps;
  st.counters["MB_per_token"] = bytes_per_token / 1e6;
  st.counters["bandwidth_GB/s"] = bw;
  st.counters["bound_tokens/s"] = bw * 1e9 / bytes_per_token;
  st.counters["of_bound"] = steps / seconds / (bw * 1e9 / bytes_per_token);
  // The same from the fastest of the reads: the stricter bound.
  st.counters["best_bandwidth_GB/s"] = best;
  st.counters["best_bound_tokens/s"] = best * 1e9 / bytes_per_token;
  st.counters["seconds_per_token"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The short decode reuses the caches its prefill left; the long one starts from random caches,
// so it need not wait for the long prefill, which runs last.
// One layer's decode attention against a cache with spare room (a strided view), as the model
// calls it: the bytes read are the keys and values of all positions.
void BM_DecodeAttention(benchmark::State& st) {
  const int64_t n = st.range(0);
  const int before = ar::cpu::num_threads();
  ar::cpu::set_num_threads(static_cast<int>(st.range(1)));
  // In the bfloat16 the model writes.
  const ar::Array k0 = ar::astype(ar::random::normal({1, kKv, n + 256, kHeadDim}), ar::Dtype::bfloat16);
  const ar::Array v0 = ar::astype(ar::random::normal({1, kKv, n + 256, kHeadDim}), ar::Dtype::bfloat16);
  // Copies rotated so the cache comes from memory, not from the last level cache: together
  // they span 256 MiB, far past any last level.
  auto copy = [](const ar::Array& a) { return ar::Array::from_bytes(a.raw(), a.nbytes(), a.dtype(), a.shape()); };
  const size_t bytes_per_copy = k0.nbytes() + v0.nbytes();
  const size_t copies = std::max<size_t>(8, (size_t{256} << 20) / bytes_per_copy + 1);
  std::vector<std::pair<ar::Array, ar::Array>> caches;
  for (size_t c = 0; c < copies; ++c) caches.emplace_back(ar::slice_axis(copy(k0), 2, 0, n), ar::slice_axis(copy(v0), 2, 0, n));
  ar::Array q = ar::random::normal({1, kHeads, 1, kHeadDim});
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  size_t i = 0;
  for (auto _ : st) {
    auto& [k, v] = caches[i++ % copies];
    ar::Array o = ar::decode_attention(q, k, v, scale, n - 1);
    if (!o.ok()) {
      ar::cpu::set_num_threads(before);
      st.SkipWithError(o.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(o.raw());
  }
  ar::cpu::set_num_threads(before);
  const double bytes = 2.0 * kKv * static_cast<double>(n) * kHeadDim * 2.0;
  st.counters["GB/s"] = benchmark::Counter(bytes * static_cast<double>(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
  st.counters["bandwidth_GB/s"] = stream_bandwidth();
}

BENCHMARK(BM_DecodeAttention)->ArgNames({"positions", "threads"})->Args({kShort, 8})->Args({kShort, 2})->Args({kShort, 1})->Args({kLong, 8})->Args({kLong, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Prefill)->Arg(kShort)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgNames({"positions", "bits"})->Args({kShort, 4})->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgNames({"positions", "bits"})->Args({kLong, 4})->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgNames({"positions", "bits"})->Args({kShort, 8})->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Prefill)->Arg(kLong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  namespace cpu = vek::array::cpu;
  if (!vek::bench::take_kernel_level_flag(argc, argv)) return 1;
  benchmark::AddCustomContext("kernel level", std::string(cpu::isa_name(cpu::active_isa())));
  benchmark::AddCustomContext("threads", std::to_string(cpu::num_threads()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
