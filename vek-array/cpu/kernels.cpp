// The kernel table of each level, and the choice of the table in use.
#include "vek-array/cpu/detail/kernels.hpp"

namespace vek::array::cpu {

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::portable: return portable_kernels();
    case Isa::avx2: return avx2_kernels();
    case Isa::avx_vnni: return avx_vnni_kernels();
    case Isa::avx512: return avx512_kernels();
    case Isa::avx512_vnni: return avx512_vnni_kernels();
  }
  return portable_kernels();
}

const Kernels& kernels() { return kernels_for(active_isa()); }

}  // namespace vek::array::cpu
