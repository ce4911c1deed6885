// For tests: running a test at each instruction-set level. A test parametrized over kAllIsas
// starts with VEK_AT_LEVEL(isa); on a CPU without the level it is reported skipped.
#pragma once

#include <string>

#include "vek-array/cpu/isa.hpp"

namespace vek::array::cpu::testing {

// The level's name as a test name part ("avx512_vnni").
inline std::string level_name(Isa isa) {
  std::string n(isa_name(isa));
  for (char& c : n) c = c == '-' ? '_' : c;
  return n;
}

}  // namespace vek::array::cpu::testing

// Forces the level for the rest of the test, or skips the test on a CPU without it.
#define VEK_AT_LEVEL(isa)                                                                    \
  ::vek::array::cpu::testing::ScopedIsa vek_level_(isa);                                     \
  if (!vek_level_.ok()) GTEST_SKIP() << "this CPU has no " << ::vek::array::cpu::isa_name(isa) << " level"
