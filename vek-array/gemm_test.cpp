// OpenBLAS products called from many threads at once, as the pool's workers call them: each gives
// the bits it gives alone, and none starts a thread of OpenBLAS's own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "vek-array/cpu/detail/gemv.hpp"
#include "vek-array/cpu/gemm.hpp"

namespace vek::array::cpu {
namespace {

// Linux lists one directory per live thread of the process here; skipping names that start with a
// dot leaves out "." and "..".
int threads_now() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The last two vectors hold the results computed alone, which the threaded runs are compared with.
struct Case {
  int64_t m, k, n;
  bool b_transposed;  // b read as the transpose of a row-major [n, k], as a linear layer's weight
  std::vector<float> a, b, product, row_product;
};

// Entries of a are multiples of 0.25 within ±1.5, those of b multiples of 0.125 within ±0.625.
// Sums of up to 1024 such products stay within 960 in steps of 1/32, so float holds them exactly
// and a mismatch cannot be rounding.
Case make_case(int64_t m, int64_t k, int64_t n, bool b_transposed, int seed) {
  Case c{m, k, n, b_transposed, {}, {}, {}, {}};
  c.a.resize(static_cast<size_t>(m * k));
  c.b.resize(static_cast<size_t>(k * n));
  for (size_t i = 0; i < c.a.size(); ++i) c.a[i] = static_cast<float>((i * 7 + seed) % 13) * 0.25f - 1.5f;
  for (size_t i = 0; i < c.b.size(); ++i) c.b[i] = static_cast<float>((i * 5 + 3 * seed) % 11) * 0.125f - 0.625f;
  return c;
}

MatRef a_of(const Case& c) { return {c.a.data(), c.m, c.k, c.k, 1}; }
// Transposed, element (i, j) lies at i + j * k: the row step is 1 and the column step k.
MatRef b_of(const Case& c) {
  return c.b_transposed ? MatRef{c.b.data(), c.k, c.n, 1, c.k} : MatRef{c.b.data(), c.k, c.n, c.n, 1};
}

void products(const Case& c, std::vector<float>& product, std::vector<float>& row_product) {
  product.assign(static_cast<size_t>(c.m * c.n), 0.0f);
  row_product.assign(static_cast<size_t>(c.n), 0.0f);
  sgemm_serial(a_of(c), b_of(c), product.data(), c.n, 1.0f, 0.0f);
  // Only the first row of a is used, giving n values.
  sgemv_row(MatRef{c.a.data(), 1, c.k, c.k, 1}, b_of(c), row_product.data(), 1.0f, 0.0f);
}

TEST(Gemm, ProductsCalledFromManyThreadsAtOnceGiveTheirSoloResultsAndStartNoThread) {
  constexpr int kCallers = 12, kRounds = 12;
  std::vector<Case> cases;
  for (int t = 0; t < kCallers; ++t) {
    switch (t % 4) {
      case 0: cases.push_back(make_case(256, 256, 256, false, t)); break;
      case 1: cases.push_back(make_case(64, 1024, 768, true, t)); break;
      case 2: cases.push_back(make_case(7, 512, 2048, true, t)); break;
      default: cases.push_back(make_case(512, 128, 384, false, t)); break;
    }
    // Runs before any caller thread exists, so these references see no concurrency.
    products(cases.back(), cases.back().product, cases.back().row_product);  // alone; starts the pool
  }
  // Counted after the solo products, so threads they started belong to the baseline.
  const int before = threads_now();
  std::atomic<int> most{0};
  // Each caller writes only its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<std::string> wrong(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const Case& c = cases[static_cast<size_t>(t)];
      std::vector<float> product, row_product;
      // A caller stops after its first failing round, which keeps that round in the message.
      for (int r = 0; r < kRounds && wrong[static_cast<size_t>(t)].empty(); ++r) {
        products(c, product, row_product);
        if (product != c.product) wrong[static_cast<size_t>(t)] = "product of round " + std::to_string(r);
        if (row_product != c.row_product) wrong[static_cast<size_t>(t)] = "row product of round " + std::to_string(r);
        int n = threads_now(), m = most.load();
        // Raises the shared maximum; a failed exchange reloads m, so the loop ends once another
        // caller has stored a count at least as large.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], "") << "caller " << t;
  // With 5 threads before, at most 17 may be seen: the baseline plus the 12 callers.
  EXPECT_LE(most.load(), before + kCallers);
}

}  // namespace
}  // namespace vek::array::cpu
