// The budget rules of the hardware profile, and that detection reads this machine.
#include "vek-inference/detail/hardware.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace vek::inference {
namespace {

// Checks the memory arithmetic with fixed sizes, finds both sides of each model boundary by
// search, and compares detection with what the system reports. The sizes go through from_memory,
// so these cases do not depend on the machine that runs them.
TEST(HardwareProfile, BudgetModelAndContextFromMemory) {
  struct Case {
    uint64_t total_mb;
    uint64_t budget_mb;
    const char* model;
    uint64_t context;
  } cases[] = {
      {16384, 6672, "Qwen3-8B-MLX", 131072},
      {8192, 1757, "Qwen3-1.7B-MLX", 131072},
      {4096, 0, "Qwen3-0.6B-MLX", 2048},
      {1000, 0, "Qwen3-0.6B-MLX", 2048},
      // Budgets at the tier edges: usable × 0.6 − 700 = B.
      {4096 + 29500, 17000, "Qwen3-30B-A3B-MLX", 131072},
      {4096 + 9334, 4900, "Qwen3-8B-MLX", 131072},
  };
  for (const auto& c : cases) {
    HardwareProfile p = HardwareProfile::from_memory(c.total_mb, 8);
    EXPECT_EQ(p.total_memory_mb, c.total_mb);
    // At exactly 4096 MB nothing is usable; the budget is then 0 and the context falls to its
    // minimum of 2048.
    EXPECT_EQ(p.usable_memory_mb, c.total_mb > 4096 ? c.total_mb - 4096 : 0);
    EXPECT_EQ(p.local_budget_mb, c.budget_mb) << c.total_mb;
    EXPECT_EQ(p.recommended_model, c.model) << c.total_mb;
    EXPECT_EQ(p.max_context_tokens, c.context) << c.total_mb;
  }
}

TEST(HardwareProfile, TierEdges) {
  // The usable memory whose budget is exactly B: trunc(U × 0.6) − 700 = B.
  auto with_budget = [](uint64_t b) {
    // One more MB raises the 60% by less than one, so the first size to reach b + 700 hits it
    // exactly. For a budget of 800 that is 2500, as 2500 × 0.6 = 1500. The 4096 is added because
    // from_memory takes it off again.
    for (uint64_t usable = 0;; ++usable)
      if (static_cast<uint64_t>(static_cast<double>(usable) * 0.6) >= b + 700)
        return HardwareProfile::from_memory(usable + 4096, 1);
  };
  struct Case {
    uint64_t budget;
    const char* model;
  } cases[] = {{17000, "Qwen3-30B-A3B-MLX"}, {16999, "Qwen3-8B-MLX"}, {4900, "Qwen3-8B-MLX"},
               {4899, "Qwen3-4B-MLX"},      {2500, "Qwen3-4B-MLX"},  {2499, "Qwen3-1.7B-MLX"},
               {800, "Qwen3-1.7B-MLX"},     {799, "Qwen3-0.6B-MLX"}};
  for (const auto& c : cases) {
    HardwareProfile p = with_budget(c.budget);
    // Confirms that the search met the budget exactly; without that, the model check would prove
    // nothing about the edge.
    ASSERT_EQ(p.local_budget_mb, c.budget);
    EXPECT_EQ(p.recommended_model, c.model) << c.budget;
  }
  // A small machine: (usable − allowance − 1024) / cost × 1000, within [2048, 131072].
  HardwareProfile p = HardwareProfile::from_memory(4096 + 2500, 1);  // budget 800: 1.7B, cost 0.3
  EXPECT_EQ(p.max_context_tokens, 131072u);
  p = HardwareProfile::from_memory(4096 + 1900, 1);  // budget 440: 0.6B, (1900 − 500 − 1024)/0.1 × 1000
  EXPECT_EQ(p.max_context_tokens, 131072u);
  p = HardwareProfile::from_memory(4096 + 1525, 1);  // 1525 − 500 − 1024 = 1 MB: 10000 tokens
  EXPECT_EQ(p.max_context_tokens, 10000u);
}

TEST(HardwareProfile, DetectReadsThisMachine) {
  HardwareProfile p = HardwareProfile::detect();
  const uint64_t expected_mb = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                               static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE)) / 1048576;
  EXPECT_EQ(p.total_memory_mb, expected_mb);
  // The processors this thread may run on, which can be fewer than the machine has.
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(p.cpu_threads, static_cast<uint64_t>(CPU_COUNT(&set)));
  EXPECT_EQ(p, HardwareProfile::from_memory(p.total_memory_mb, p.cpu_threads));
}

}  // namespace
}  // namespace vek::inference
