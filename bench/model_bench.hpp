// For the model benchmarks: layers of random 4-bit weights (group 64, bf16 scales) of real
// shapes, a guard that sets the array layer's thread count, the GFLOP/s counter, and the
// products beside which a model's figures are read (OpenBLAS's own sgemm, the array layer's
// 4-bit product) at a given shape in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <vector>

#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/ops.hpp"

namespace vek::bench {

namespace ar = vek::array;

// A different stream of values for every array made.
inline uint64_t next_seed() {
  static uint64_t seed = 1;
  return seed++;
}

inline ar::Array random_words(int64_t rows, int64_t words) {
  std::vector<uint32_t> w(static_cast<size_t>(rows * words));
  std::mt19937_64 rng(next_seed());
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    const uint64_t r = rng();
    w[i] = static_cast<uint32_t>(r);
    w[i + 1] = static_cast<uint32_t>(r >> 32);
  }
  return ar::Array::from_vector(std::move(w), {rows, words});
}

inline ar::Array random_bf16(const ar::Shape& shape, float lo, float hi) {
  return ar::astype(ar::random::uniform(shape, lo, hi, ar::Dtype::float32, ar::random::key(next_seed())),
                    ar::Dtype::bfloat16);
}

inline ar::Array random_normal(const ar::Shape& shape) {
  return ar::random::normal(shape, ar::Dtype::float32, 0, 1, ar::random::key(next_seed()));
}

// Codes spread around zero: scale · q + bias in about [-s, s] for s = 1 / sqrt(in).
inline ar::QLinear random_q4(int64_t out, int64_t in) {
  ar::QLinear l;
  const float s = 1.0f / std::sqrt(static_cast<float>(in));
  l.quantized = true;
  l.weight = random_words(out, in / 8);
  l.scales = random_bf16({out, in / 64}, s / 8.5f, s / 6.5f);
  l.biases = ar::astype(ar::multiply(ar::astype(*l.scales, ar::Dtype::float32), ar::Array(-7.5f)), ar::Dtype::bfloat16);
  l.bias = random_bf16({out}, -0.01f, 0.01f);
  l.group_size = 64;
  l.bits = 4;
  return l;
}

class Threads {
 public:
  explicit Threads(int n) : before_(ar::cpu::num_threads()) { ar::cpu::set_num_threads(n); }
  ~Threads() { ar::cpu::set_num_threads(before_); }

 private:
  int before_;
};

inline void report_gflops(benchmark::State& st, double flops) {
  st.counters["GFLOP/s"] =
      benchmark::Counter(flops * static_cast<double>(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// y = x · Wᵀ for x [m, k], W [n, k] on OpenBLAS's own threaded sgemm.
inline void run_sgemm(benchmark::State& st, int64_t m, int64_t k, int64_t n, int threads) {
  Threads pool(threads);
  std::vector<float> x = *random_normal({m, k}).to_vector<float>();
  std::vector<float> w = *random_normal({n, k}).to_vector<float>();
  std::vector<float> y(static_cast<size_t>(m * n));
  openblas_set_num_threads(threads);
  for (auto _ : st) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, x.data(), static_cast<int>(k), w.data(), static_cast<int>(k), 0.0f, y.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(y.data());
  }
  openblas_set_num_threads(1);
  report_gflops(st, 2.0 * m * n * k);
}

// The same product through the array layer's 4-bit matmul.
inline void run_q4_matmul(benchmark::State& st, int64_t m, int64_t k, int64_t n, int threads) {
  Threads pool(threads);
  const ar::QLinear w = random_q4(n, k);
  ar::Array x = random_normal({m, k});
  for (auto _ : st) {
    ar::Array y = ar::quantized_matmul(x, w.weight, *w.scales, *w.biases, true, 64, 4);
    benchmark::DoNotOptimize(y.raw());
  }
  report_gflops(st, 2.0 * m * n * k);
}

}  // namespace vek::bench
