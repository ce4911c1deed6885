// The memory file: whatever reads loads into an engine, and the file that engine writes loads
// into the same file again. A refusal says why.
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-memgine/memory_file.hpp"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  auto elements = memgine::read_memory_file(fuzz::write_scratch("memory.json", fuzz::as_text(data, size)));
  if (!elements) {
    fuzz::check(!elements.error().message.empty(), "a refused file says why");
    return 0;
  }
  static memgine::Memgine engine;
  memgine::load_memory(engine, *elements);
  const std::string written = memgine::memory_file_text(engine);
  auto again = memgine::read_memory_file(fuzz::write_scratch("memory.json", written));
  fuzz::check(again.has_value(), "a written memory file reads", again ? "" : again.error().message);
  memgine::load_memory(engine, *again);
  fuzz::check(memgine::memory_file_text(engine) == written, "a written memory file loads to the same file", written);
  return 0;
}
