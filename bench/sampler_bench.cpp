// The token sampler on a Qwen3-size vocabulary (151,936 logits) at temperature 0.7 and top_p
// 0.9: logits peaked like a model's (a few tokens well ahead), flat ones whose nucleus holds
// most of the vocabulary (the worst case), and the greedy choice beside them. The sampler runs
// on the calling thread and uses no array kernels; the kernel level is printed for the record.
#include <benchmark/benchmark.h>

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

BENCHMARK(BM_SamplePeaked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleFlat)->Unit(benchmark::kMicrosecond);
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
