// The instruction-set levels the CPU kernels are built for, and the one this process uses:
// the best level the CPU supports, chosen once at start-up. Kernels are picked through
// kernels() (kernels.hpp); nothing outside cpu/ sees the level except benchmarks, which print
// it. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vek::array::cpu {

enum class Isa : uint8_t {
  portable,     // plain C++ for any x86-64 (and any other) CPU
  avx2,         // AVX2 + FMA + F16C
  avx_vnni,     // the AVX2 level with AVX-VNNI integer dot products
  avx512,       // AVX-512 F, BW, VL, DQ
  avx512_vnni,  // the AVX-512 level with VNNI
};
inline constexpr std::array<Isa, 5> kAllIsas{Isa::portable, Isa::avx2, Isa::avx_vnni, Isa::avx512, Isa::avx512_vnni};

// "portable", "avx2", "avx-vnni", "avx512", "avx512-vnni".
std::string_view isa_name(Isa isa);
// Whether this CPU (and the operating system's saved register state) can run the level.
bool isa_supported(Isa isa);
// The best supported level.
Isa best_isa();
// The level the kernels run at now: the forced one, else the best.
Isa active_isa();

namespace testing {
// Forces a level for the whole process (tests and benchmarks compare levels with it); nullopt
// goes back to the best. Returns false, changing nothing, for a level the CPU cannot run.
// Not meant to be called while kernels are running on other threads.
bool force_isa(std::optional<Isa> isa);

// Forces a level for a scope and restores the previous choice.
class ScopedIsa {
 public:
  explicit ScopedIsa(Isa isa);
  ~ScopedIsa();
  ScopedIsa(const ScopedIsa&) = delete;
  ScopedIsa& operator=(const ScopedIsa&) = delete;
  // False when the CPU cannot run the level (the previous level stays).
  bool ok() const { return ok_; }

 private:
  std::optional<Isa> before_;
  bool ok_;
};
}  // namespace testing

}  // namespace vek::array::cpu
