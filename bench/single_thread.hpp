// The main of a benchmark whose work runs on the calling thread alone: its context names one
// thread and, for comparison with the kernel benchmarks, the array kernels' active level.
#pragma once

#include <string>

#include <benchmark/benchmark.h>

#include "vek-array/cpu/isa.hpp"

namespace vek::bench {

inline int run_single_threaded(int argc, char** argv) {
  namespace cpu = vek::array::cpu;
  benchmark::AddCustomContext("kernel level", std::string(cpu::isa_name(cpu::active_isa())));
  benchmark::AddCustomContext("threads", "1");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vek::bench
