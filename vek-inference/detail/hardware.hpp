// What the inference service knows of the machine: its memory turned into a budget for local
// models, the local text model that fits that budget and the context ceiling it leaves, and the
// number of threads it may use. A plain value, computed once per engine and never refreshed;
// safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vek::inference {

struct HardwareProfile {
  std::string os;
  std::string arch;
  uint64_t total_memory_mb = 0;
  uint64_t usable_memory_mb = 0;   // the total less 4096 for the system
  uint64_t local_budget_mb = 0;    // 60% of the usable memory less 700
  std::string recommended_model;   // one of the five Qwen3 MLX models
  uint64_t cpu_threads = 1;
  uint64_t max_context_tokens = 0; // between 2048 and 131072

  // Reads this machine's physical memory (8192 MiB when it cannot be read) and the threads this
  // process may run on (1 when unknown). Never fails.
  static HardwareProfile detect();
  // The profile of a machine with `total_memory_mb` MiB and `cpu_threads` threads.
  static HardwareProfile from_memory(uint64_t total_memory_mb, uint64_t cpu_threads);

  bool operator==(const HardwareProfile&) const = default;
};

}  // namespace vek::inference
