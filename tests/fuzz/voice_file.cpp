// Kokoro voice files (a NumPy header and its float32 payload, or raw floats): a file accepted
// gives a pack of at most as many values as it holds whole floats (or the 128 zeros of the
// empty style), rows × width of them; a refusal says why, as a voice-reading error; nothing
// is sized by what the header merely states.
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 8);
  const std::string_view bytes = fuzz::as_text(data, size);
  auto pack = backend::parse_voice_file(bytes, 128);
  if (!pack) {
    fuzz::check(pack.error().message().starts_with("read voice: "), "a refusal is a voice-reading error",
                pack.error().message());
    return 0;
  }
  fuzz::check(pack->ok() && pack->ndim() == 2, "a pack is rows of styles");
  const auto values = static_cast<uint64_t>(pack->dim(0)) * static_cast<uint64_t>(pack->dim(1));
  fuzz::check(values >= 1, "a pack holds a style");
  fuzz::check(values <= size / 4 || values == 128, "no more values than the file holds");
  if (values > 0 && values <= size / 4) {
    const backend::KokoroStyle s = backend::kokoro_pack_style(*pack, size, 128);
    fuzz::check(s.decoder.ok() && s.prosody.ok() && s.decoder.dim(0) == 1, "a style is one row");
  }
  return 0;
}
