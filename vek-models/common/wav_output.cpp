// The WAV header layout and the file write.
#include "vek-models/common/detail/wav_output.hpp"

#include "vek-base/file.hpp"

namespace vek::backend::wav {
namespace {

// Builds a mono 16-bit PCM file in memory and writes it in one call. Header fields and samples all
// pass through put_le, which emits the lowest byte first, so the output does not depend on the
// host's byte order.
void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string pcm16_bytes(std::span<const int16_t> samples, uint32_t sample_rate) {
  const auto data_bytes = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 100 samples give 200 data bytes and 236 here,
  // in a file of 244.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);  // format chunk size
  put_le(out, 1, 2);   // PCM
  put_le(out, 1, 2);   // channels
  put_le(out, sample_rate, 4);
  put_le(out, sample_rate * 2, 4);  // bytes per second
  put_le(out, 2, 2);                // block align
  put_le(out, 16, 2);               // bits per sample
  out += "data";
  put_le(out, data_bytes, 4);
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
  return out;
}

Result<void> write_pcm16(const std::filesystem::path& path, std::span<const int16_t> samples, uint32_t sample_rate) {
  // Must precede pcm16_bytes, whose sizes are 32-bit and would wrap for a longer input.
  if (samples.size() > kMaxSamples) return fail("{} samples are more than a WAV file can hold", samples.size());
  return file::write_all(path, pcm16_bytes(samples, sample_rate));
}

}  // namespace vek::backend::wav
