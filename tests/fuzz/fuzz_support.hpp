// What every fuzz target shares: checks that stop the run with a message (libFuzzer then keeps
// the input), a per-input bound on the size of any one allocation, and a private scratch folder
// for readers that take a path. One input at a time; the bound applies to every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vek::fuzz {

// Stops the process with "fuzz check failed: {what}" (and `detail` when given) unless `ok`.
void check(bool ok, std::string_view what, std::string_view detail = {});

// While alive, any single allocation larger than `fixed + per_byte * input_size` stops the
// process: a length read from the input must not decide how much is allocated before the
// input is known to hold that much.
class AllocationBound {
 public:
  AllocationBound(size_t input_size, size_t per_byte = 64, size_t fixed = size_t{1} << 20);
  ~AllocationBound();
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;
};

// A folder of this process's own, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();
// Writes `bytes` to `name` inside the scratch folder (replacing it) and returns its path.
std::filesystem::path write_scratch(std::string_view name, std::string_view bytes);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vek::fuzz
