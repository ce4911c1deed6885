// Detection of the CPU's instruction-set level and the test-only override.
#include "vek-array/cpu/isa.hpp"

#include <atomic>

namespace vek::array::cpu {
namespace {


#if defined(__x86_64__) || defined(__i386__)
// __builtin_cpu_supports also checks that the OS saves the wide registers (XCR0).
#define VEK_CPU_HAS(f) __builtin_cpu_supports(f)
bool level_supported(Isa isa) {
  const bool avx2 = VEK_CPU_HAS("avx2") && VEK_CPU_HAS("fma") && VEK_CPU_HAS("f16c");
  // Built on the avx2 test, so a CPU missing any one of these features drops to a lower level.
  const bool avx512 = avx2 && VEK_CPU_HAS("avx512f") && VEK_CPU_HAS("avx512bw") && VEK_CPU_HAS("avx512vl") &&
                      VEK_CPU_HAS("avx512dq");
  switch (isa) {
    case Isa::portable: return true;
    case Isa::avx2: return avx2;
    case Isa::avx_vnni: return avx2 && VEK_CPU_HAS("avxvnni");
    case Isa::avx512: return avx512;
    case Isa::avx512_vnni: return avx512 && VEK_CPU_HAS("avx512vnni");
  }
  return false;
}
#undef VEK_CPU_HAS
#else
bool level_supported(Isa isa) { return isa == Isa::portable; }
#endif

Isa detect() {
  // Best first, and the first hit wins: a CPU with AVX-512 and AVX-VNNI but no AVX-512 VNNI gets
  // avx512.
  for (Isa isa : {Isa::avx512_vnni, Isa::avx512, Isa::avx_vnni, Isa::avx2}) {
    if (level_supported(isa)) return isa;
  }
  return Isa::portable;
}

// The level in use; -1 while nothing is forced.
std::atomic<int> g_forced{-1};

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable: return "portable";
    case Isa::avx2: return "avx2";
    case Isa::avx_vnni: return "avx-vnni";
    case Isa::avx512: return "avx512";
    case Isa::avx512_vnni: return "avx512-vnni";
  }
  return "unknown";
}

bool isa_supported(Isa isa) { return level_supported(isa); }

Isa best_isa() {
  // Detection runs once, on the first call; the language makes this initialisation thread-safe.
  static const Isa best = detect();
  return best;
}

Isa active_isa() {
  // Relaxed is enough, since the number itself is all that is read and no other data depends on
  // it.
  const int f = g_forced.load(std::memory_order_relaxed);
  return f < 0 ? best_isa() : static_cast<Isa>(f);
}

namespace testing {

bool force_isa(std::optional<Isa> isa) {
  // Tested before the store, so a refused level leaves the current choice in place.
  if (isa && !isa_supported(*isa)) return false;
  g_forced.store(isa ? static_cast<int>(*isa) : -1);
  return true;
}

ScopedIsa::ScopedIsa(Isa isa) {
  const int f = g_forced.load();
  // before_ stays empty when nothing was forced, and the destructor then returns to the best
  // level. It must be read before force_isa overwrites it.
  if (f >= 0) before_ = static_cast<Isa>(f);
  ok_ = force_isa(isa);
}

// Scopes must end in reverse order of their making, or an outer level is put back too early.
ScopedIsa::~ScopedIsa() { force_isa(before_); }

}  // namespace testing
}  // namespace vek::array::cpu
