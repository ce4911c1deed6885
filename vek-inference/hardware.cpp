// Memory and thread detection and the budget rules of the hardware profile.
#include "vek-inference/detail/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "vek-base/processors.hpp"

namespace vek::inference {

namespace {

// Picks a local model and a context size from the machine's memory. detect reads the memory and
// the usable processors and hands both to from_memory, which is plain arithmetic and so can be
// tested with chosen sizes. Sizes are unsigned MB, so subtractions go through sub_or_zero, which
// gives 0 where a small machine would wrap round.
constexpr uint64_t kFallbackMemoryMb = 8192;

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif

uint64_t sub_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t physical_memory_mb() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kFallbackMemoryMb;
  // Multiplied in 128 bits, so the product cannot overflow before the division to MB.
  const auto bytes = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page_size);
  return static_cast<uint64_t>(bytes / 1048576);
}

uint64_t available_threads() { return vek::usable_processors(); }

// The model for a budget, its size allowance and its context cost per 1000 tokens (MB).
struct Tier {
  const char* model;
  uint64_t allowance_mb;
  double mb_per_1k_tokens;
};

// The order of the tests matters: 800 is checked before 2500, and budgets from 2500 to 4899 fall
// through to the last line.
Tier tier_for(uint64_t budget_mb) {
  if (budget_mb >= 17000) return {"Qwen3-30B-A3B-MLX", 16500, 1.5};
  if (budget_mb >= 4900) return {"Qwen3-8B-MLX", 4800, 1.0};
  if (budget_mb < 800) return {"Qwen3-0.6B-MLX", 500, 0.1};
  if (budget_mb < 2500) return {"Qwen3-1.7B-MLX", 800, 0.3};
  return {"Qwen3-4B-MLX", 2400, 0.5};
}

}  // namespace

HardwareProfile HardwareProfile::from_memory(uint64_t total_memory_mb, uint64_t cpu_threads) {
  HardwareProfile p;
  p.os = kOs;
  p.arch = kArch;
  p.total_memory_mb = total_memory_mb;
  p.usable_memory_mb = sub_or_zero(total_memory_mb, 4096);
  // For 16384 MB: usable 12288, 60% cut to 7372, less 700 gives a budget of 6672.
  const double sixty = std::trunc(static_cast<double>(p.usable_memory_mb) * 0.6);
  p.local_budget_mb = sub_or_zero(static_cast<uint64_t>(sixty), 700);
  const Tier t = tier_for(p.local_budget_mb);
  p.recommended_model = t.model;
  // Taken from the usable memory, not from the smaller budget that chose the model.
  const uint64_t spare_mb = sub_or_zero(sub_or_zero(p.usable_memory_mb, t.allowance_mb), 1024);
  const double tokens = std::trunc(static_cast<double>(spare_mb) / t.mb_per_1k_tokens * 1000.0);
  // Clamped while still a double, so the conversion stays in range.
  p.max_context_tokens = static_cast<uint64_t>(std::clamp(tokens, 2048.0, 131072.0));
  p.cpu_threads = cpu_threads > 0 ? cpu_threads : 1;
  return p;
}

HardwareProfile HardwareProfile::detect() { return from_memory(physical_memory_mb(), available_threads()); }

}  // namespace vek::inference
