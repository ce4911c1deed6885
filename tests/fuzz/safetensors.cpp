// safetensors headers: a file accepted only yields tensors whose bytes lie inside the file and
// fill their shape; nothing is allocated by what the header merely states.
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-array/safetensors.hpp"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 16);
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  auto file = array::parse_safetensors(nullptr, bytes, size);
  if (!file) {
    fuzz::check(!file.error().message.empty(), "a refused file says why");
    return 0;
  }
  for (const auto& [name, a] : file->tensors) {
    fuzz::check(a.ok(), "an accepted tensor is an array", name);
    fuzz::check(a.size() == array::shape_size(a.shape()), "a tensor's size is its shape's", name);
    const auto* p = static_cast<const std::byte*>(a.raw());
    if (a.size() == 0 || (p >= bytes && p < bytes + size)) {
      fuzz::check(a.size() == 0 || p + a.nbytes() <= bytes + size, "a tensor's bytes lie inside the file", name);
    }
  }
  return 0;
}
