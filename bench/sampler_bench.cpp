// The token sampler on a Qwen3-size vocabulary (151,936 logits) at temperature 0.7 and top_p
// 0.9: logits peaked like a model's (a few tokens well ahead), flat ones whose nucleus holds
// most of the vocabulary (the worst case), and the greedy choice beside them. The anchor,
// BM_SampleFlatFullSort, draws by the same rules the plain way: softmax, a stable sort of every
// probability, the running sum and the draw in index order. The sampler runs
// on the calling thread and uses no array kernels; the kernel level is printed for the record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "vek-array/cpu/isa.hpp"
#include "vek-inference/sampling.hpp"

namespace {

using vek::inference::sample_token;

std::vector<float> logits(float spread, int leaders, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(151936);
  for (float& x : v) x = d(gen);
  for (int i = 0; i < leaders; ++i) v[gen() % v.size()] += 10.0f;
  return v;
}

void run(benchmark::State& state, const std::vector<float>& v, double temperature) {
  vek::records::GenerateParams p;
  p.temperature = temperature;
  p.top_p = 0.9;
  for (auto _ : state) {
    auto t = sample_token(v, p);
    benchmark::DoNotOptimize(t);
  }
}

void BM_SamplePeaked(benchmark::State& state) { run(state, logits(2.5f, 5, 1), 0.7); }
void BM_SampleFlat(benchmark::State& state) { run(state, logits(1.0f, 0, 2), 0.7); }
void BM_Greedy(benchmark::State& state) { run(state, logits(2.5f, 5, 3), 0.0); }

// The plain full-sort sampler, for the ratio.
uint32_t full_sort_sample(const std::vector<float>& logits, float t, float top_p, uint32_t u) {
  const size_t n = logits.size();
  const float m = *std::max_element(logits.begin(), logits.end());
  std::vector<float> p(n);
  float total = 0;
  for (size_t i = 0; i < n; ++i) total += p[i] = std::exp((logits[i] - m) / t);
  for (float& v : p) v /= total;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return p[a] > p[b]; });
  float run = 0;
  size_t kept = n;
  for (size_t k = 0; k < n; ++k) {
    if ((run += p[order[k]]) > top_p) {
      kept = k + 1;
      break;
    }
  }
  std::vector<float> q(n, 0.0f);
  for (size_t k = 0; k < kept; ++k) q[order[k]] = p[order[k]] / run;
  const float r = static_cast<float>(u >> 8) * 0x1p-24f;
  float acc = 0;
  for (size_t i = 0; i < n; ++i)
    if (q[i] != 0 && !((acc += q[i]) < r)) return static_cast<uint32_t>(i);
  return static_cast<uint32_t>(n - 1);
}

void BM_SampleFlatFullSort(benchmark::State& state) {
  const auto v = logits(1.0f, 0, 2);
  std::mt19937 gen(3);
  for (auto _ : state) benchmark::DoNotOptimize(full_sort_sample(v, 0.7f, 0.9f, static_cast<uint32_t>(gen())));
}

BENCHMARK(BM_SamplePeaked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleFlat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleFlatFullSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Greedy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  namespace cpu = vek::array::cpu;
  benchmark::AddCustomContext("kernel level", std::string(cpu::isa_name(cpu::active_isa())));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
