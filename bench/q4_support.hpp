// What the model benchmarks share: random 4-bit layers of real shapes (group 64, bf16 scales),
// the thread-count guard of the array layer's pool, the GFLOP/s counter, and the two reference
// products (OpenBLAS's own threaded sgemm and the array layer's 4-bit product) to read a model's
// rate against in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/ops.hpp"

namespace vek::bench {

namespace ar = vek::array;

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

inline ar::Array bf16(const ar::Shape& shape, float lo, float hi) {
  return ar::astype(ar::random::uniform(shape, lo, hi, ar::Dtype::float32, ar::random::key(next_seed())),
                    ar::Dtype::bfloat16);
}

// Codes spread around zero: scale · q + bias in about [-s, s] for s = 1 / sqrt(in). No bias.
inline ar::QLinear q4(int64_t out, int64_t in) {
  ar::QLinear l;
  const float s = 1.0f / std::sqrt(static_cast<float>(in));
  l.quantized = true;
  l.weight = random_words(out, in / 8);
  l.scales = bf16({out, in / 64}, s / 8.5f, s / 6.5f);
  l.biases = ar::astype(ar::multiply(ar::astype(*l.scales, ar::Dtype::float32), ar::Array(-7.5f)), ar::Dtype::bfloat16);
  l.group_size = 64;
  l.bits = 4;
  return l;
}

// The array layer's pool at n threads for one scope.
class Threads {
 public:
  explicit Threads(int n) : before_(ar::cpu::num_threads()) { ar::cpu::set_num_threads(n); }
  ~Threads() { ar::cpu::set_num_threads(before_); }

 private:
  int before_;
};

inline void report_gflops(benchmark::State& st, double flops) {
  st.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(st.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Args m, k, n, threads: OpenBLAS's own threaded sgemm, y = x · Wᵀ.
inline void openblas_sgemm(benchmark::State& st) {
  const int64_t m = st.range(0), k = st.range(1), n = st.range(2);
  const int threads = static_cast<int>(st.range(3));
  Threads pool(threads);
  std::vector<float> x = *ar::random::normal({m, k}, ar::Dtype::float32, 0, 1, ar::random::key(3)).to_vector<float>();
  std::vector<float> w = *ar::random::normal({n, k}, ar::Dtype::float32, 0, 1, ar::random::key(4)).to_vector<float>();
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

// The same shape through the array layer's 4-bit product.
inline void q4_matmul(benchmark::State& st) {
  const int64_t m = st.range(0), k = st.range(1), n = st.range(2);
  Threads pool(static_cast<int>(st.range(3)));
  const ar::QLinear w = q4(n, k);
  ar::Array x = ar::random::normal({m, k}, ar::Dtype::float32, 0, 1, ar::random::key(5));
  for (auto _ : st) {
    ar::Array y = ar::qlinear_forward(w, x);
    benchmark::DoNotOptimize(y.raw());
  }
  report_gflops(st, 2.0 * m * n * k);
}

// The build's BLAS core and kernel level in the run's context.
inline void add_machine_context() {
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  benchmark::AddCustomContext("openblas core", ar::cpu::blas_core_name());
  benchmark::AddCustomContext("kernel level", std::string(ar::cpu::isa_name(ar::cpu::active_isa())));
  benchmark::AddCustomContext("weights", "4-bit, group 64, bf16 scales; activations float32");
}

}  // namespace vek::bench
