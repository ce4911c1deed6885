// The `--kernel_level=NAME` flag of the benchmarks that run the array layer's kernels: forces a
// level the CPU has (avx2, avx512, ...), to measure it on a machine with a higher one.
#pragma once

#include <cstdio>
#include <string_view>

#include "vek-array/cpu/isa.hpp"

namespace vek::bench {

// Takes the flag out of argv and forces its level. False, with a message on stderr, for a level
// this CPU lacks or does not know.
inline bool take_kernel_level_flag(int& argc, char** argv) {
  namespace cpu = vek::array::cpu;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--kernel_level=")) continue;
    const std::string_view want = arg.substr(15);
    bool found = false;
    for (cpu::Isa isa : cpu::kAllIsas) {
      if (cpu::isa_name(isa) != want) continue;
      found = true;
      if (!cpu::testing::force_isa(isa)) {
        std::fprintf(stderr, "this CPU has no %s level\n", argv[i] + 15);
        return false;
      }
    }
    if (!found) {
      std::fprintf(stderr, "unknown kernel level %s\n", argv[i] + 15);
      return false;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return true;
}

}  // namespace vek::bench
