// WAV headers (speech input): a file accepted gives at most one sample per two bytes, each in
// [-1, 1] (a full-scale 32-bit sample rounds to 1 as a float); a refusal says why; the samples
// are never sized by what the header merely states.
#include <cmath>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-models/parakeet/parakeet.hpp"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 8);
  auto samples = backend::decode_wav_samples(fuzz::as_text(data, size));
  if (!samples) {
    fuzz::check(!samples.error().message().empty(), "a refused file says why");
    return 0;
  }
  fuzz::check(samples->size() <= size / 2, "no more samples than the file holds");
  for (float s : *samples) fuzz::check(s >= -1.0f && s <= 1.0f, "a sample lies in [-1, 1]");
  return 0;
}
