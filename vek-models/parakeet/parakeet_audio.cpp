// The recogniser's input stage: WAV files into samples, samples into log-mel features.
#include <cmath>
#include <cstring>
#include <memory>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-models/parakeet/detail/parakeet_errors.hpp"
#include "vek-models/parakeet/parakeet.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errors = parakeet_errors;

namespace {

// Turns the bytes of a WAV file into samples and the samples into the encoder's log-mel features.
// Reading goes from the file to a walk over its chunks, then through the header checks, and only
// then to the first channel's samples, because the conversion relies on those checks. The feature
// stage fixes the frame count first, pads the signal to fit it, and runs window, FFT, power, mel
// bands and logarithm as array operations. Nothing is shared between calls: window and filter bank
// are built anew for each spectrogram. At 16000 Hz this window of 400 samples lasts 25 ms.
constexpr int64_t kWindow = 400;
constexpr int64_t kHop = 160;
constexpr int64_t kFft = 512;
// A real FFT of 512 points has 257 distinct bins, 31.25 Hz apart, from 0 to 8000 Hz.
constexpr int64_t kBins = kFft / 2 + 1;
constexpr float kLogFloor = 1e-10f;

using inference::failed;

// Each byte goes through uint8_t because char may be signed: 0xff would otherwise widen to -1 and
// overwrite the other byte. The caller makes sure that at + 1 is inside the view.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// The upper half is widened to uint32_t before the shift; a uint16_t would be promoted to int and
// could be shifted into its sign bit.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

struct WavLayout {
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  // Empty until a data chunk is met, which keeps "no chunk" apart from a chunk at some offset.
  std::optional<size_t> data_offset;
  uint64_t data_size = 0;
};

// Walks the chunks after the RIFF header while a whole chunk header lies inside the file.
InferenceResult<WavLayout> walk_chunks(std::string_view b) {
  WavLayout w;
  // 64 bits wide, so that adding a declared size of up to 2^32 - 1 cannot wrap around and send the
  // walk backwards.
  uint64_t off = 12;
  while (off + 8 <= b.size()) {
    const std::string_view id = b.substr(static_cast<size_t>(off), 4);
    const uint32_t size = le32(b, static_cast<size_t>(off) + 4);
    const uint64_t body = off + 8;
    // A "fmt " chunk declaring less than 16 bytes is skipped like an unknown one. With several
    // usable ones the last wins, since each overwrites the fields.
    if (id == "fmt " && size >= 16) {
      if (body + 16 > b.size()) return failed(errors::fmt_past_end);
      const size_t p = static_cast<size_t>(body);
      w.format = le16(b, p);
      w.channels = le16(b, p + 2);
      w.rate = le32(b, p + 4);
      w.bits = le16(b, p + 14);
    } else if (id == "data") {
      // The size is stored as declared, even if it runs past the file; decode_wav_samples cuts it
      // to the bytes present.
      w.data_offset = static_cast<size_t>(body);
      w.data_size = size;
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a body of 3 bytes
    // moves the walk on by 4.
    off = body + size + (size & 1u);
  }
  return w;
}

// Each frame's first sample: 16-bit integers scaled by 2^-15, 32-bit integers by 2^-31.
std::vector<float> first_channel(std::string_view bytes, uint16_t channels, uint16_t bits) {
  const size_t width = bits / 8;
  const size_t frame = static_cast<size_t>(channels) * width;
  // Needs at least one channel and 16 or 32 bits, or this divides by zero. The division drops an
  // incomplete last frame: 3 bytes of 16-bit mono give one sample.
  const size_t frames = bytes.size() / frame;
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    const size_t at = i * frame;
    if (bits == 16) {
      out[i] = static_cast<float>(static_cast<int16_t>(le16(bytes, at))) * (1.0f / 32768.0f);
    } else {
      // A float keeps 24 significant bits, so values near the top round up: 0x7fffffff becomes
      // 2^31 and gives exactly 1.0.
      out[i] = static_cast<float>(static_cast<int32_t>(le32(bytes, at))) * (1.0f / 2147483648.0f);
    }
  }
  return out;
}

std::unexpected<inference::InferenceError> array_failed(const Array& a) { return failed(a.error()); }

// An array that owns `values` without copying them.
Array owned(std::vector<float> values, ar::Shape shape) {
  auto holder = std::make_shared<std::vector<float>>(std::move(values));
  // Pointer and size are read before the holder is moved into the call, as a moved-from shared_ptr
  // is null. The buffer itself stays where it is on the heap.
  const float* p = holder->data();
  const size_t n = holder->size() * sizeof(float);
  return Array::from_external(std::move(holder), p, n, ar::Dtype::float32, std::move(shape));
}

// The symmetric Hann window of 400 points, in float32 as the features are.
Array hann_window() {
  constexpr float pi = static_cast<float>(M_PI);
  std::vector<float> w(kWindow);
  for (int64_t k = 0; k < kWindow; ++k) {
    // Dividing by 399 rather than 400 makes the window symmetric, with zero at k = 0 and, up to
    // rounding, at k = 399.
    const float s = std::sin(pi * static_cast<float>(k) / static_cast<float>(kWindow - 1));
    w[static_cast<size_t>(k)] = s * s;
  }
  return owned(std::move(w), {kWindow});
}

// 128 triangular bands [128, 257] with edges evenly spaced on the mel scale over 0 ... 8000 Hz,
// computed in doubles.
Array mel_filter_bank() {
  constexpr int64_t bands = kParakeetMelBands;
  const double m_max = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  // Neighbouring bands share edges: band b rises from edge b to b + 1 and falls to b + 2, so 128
  // bands need 130 edges.
  std::vector<double> edge(bands + 2);
  for (int64_t i = 0; i < bands + 2; ++i) {
    const double m = static_cast<double>(i) * m_max / static_cast<double>(bands + 1);
    edge[static_cast<size_t>(i)] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  }
  std::vector<float> fb(static_cast<size_t>(bands * kBins), 0.0f);
  for (int64_t b = 0; b < bands; ++b) {
    const double left = edge[b], centre = edge[b + 1], right = edge[b + 2];
    for (int64_t l = 0; l < kBins; ++l) {
      const double f = static_cast<double>(l) * static_cast<double>(kParakeetSampleRate) / static_cast<double>(kFft);
      double weight = 0.0;
      // The strict comparisons of the edges keep both divisions away from zero. The lowest band
      // spans about 0 to 27.9 Hz; bin 0 sits on its left edge with weight 0 and bin 1 at 31.25 Hz
      // lies outside, so that band stays at the log floor.
      if (left < centre && left <= f && f <= centre) {
        weight = (f - left) / (centre - left);
      } else if (centre < right && centre < f && f <= right) {
        weight = (right - f) / (right - centre);
      }
      fb[static_cast<size_t>(b * kBins + l)] = static_cast<float>(weight);
    }
  }
  return owned(std::move(fb), {bands, kBins});
}

}  // namespace

InferenceResult<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  auto bytes = file::read_all(path);
  if (!bytes) return failed(bytes.error(), errors::read_wav(bytes.error().message));
  return decode_wav_samples(*bytes);
}

InferenceResult<std::vector<float>> decode_wav_samples(std::string_view b) {
  // 44 bytes is the smallest usual layout: 12 of RIFF header, 8 + 16 for "fmt " and 8 for the data
  // header.
  if (b.size() < 44) return failed(errors::wav_too_short);
  if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return failed(errors::not_wav);
  auto w = walk_chunks(b);
  if (!w) return std::unexpected(w.error());
  // The checks run in a fixed order, so a file with several problems reports the first: float
  // samples at 44100 Hz are refused for their format, not their rate.
  if (w->format != 1) return failed(errors::unsupported_format(w->format));
  if (w->rate != kParakeetSampleRate) return failed(errors::wrong_rate(w->rate));
  if (!w->data_offset || w->data_size == 0) return failed(errors::no_data);
  const size_t begin = *w->data_offset;
  // The walk accepted the data header only inside the file, so begin is at most b.size() and the
  // length below cannot go negative.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(b.size(), begin + w->data_size));
  if (w->bits != 16 && w->bits != 32) return failed(errors::unsupported_bits(w->bits));
  if (w->channels == 0) return failed(errors::no_channels);
  return first_channel(b.substr(begin, end - begin), w->channels, w->bits);
}

InferenceResult<int64_t> mel_frame_count(uint64_t n) {
  // Inputs up to one window give one frame; longer ones one more per started hop.
  const uint64_t hops = n <= static_cast<uint64_t>(kWindow) ? 0 : (n - kWindow + kHop - 1) / kHop;
  // The frame count is hops + 1, hence >= here. Testing before the cast keeps huge counts out of
  // int64_t.
  if (hops >= static_cast<uint64_t>(kParakeetMaxMelFrames)) {
    return failed(errors::audio_too_long(n, kParakeetMaxMelFrames));
  }
  return static_cast<int64_t>(hops) + 1;
}

InferenceResult<Array> log_mel_spectrogram(std::span<const float> samples) {
  // Comes before the allocation below, so over-long input is refused without reserving memory for
  // it.
  auto frames = mel_frame_count(samples.size());
  if (!frames) return std::unexpected(frames.error());
  const int64_t f = *frames;
  // Zeros appended at the end only, up to the last frame's window.
  std::vector<float> padded(static_cast<size_t>(kWindow + (f - 1) * kHop), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  const int64_t length = static_cast<int64_t>(padded.size());
  Array signal = owned(std::move(padded), {length});
  // Overlapping windows of the signal as one view; the FFT pads each to 512.
  Array windowed = ar::multiply(ar::as_strided(signal, {f, kWindow}, {kHop, 1}), hann_window());
  // The last axis grows from 400 to 512 points with zeros, giving [F, 257].
  Array spectrum = ar::rfft(windowed, kFft, -1);
  Array power = ar::square(ar::abs(spectrum));
  Array mel = ar::matmul(power, ar::transpose(mel_filter_bank()));
  // The floor is applied before the logarithm, since silence has power 0 and would give minus
  // infinity.
  Array features = ar::reshape(ar::log(ar::maximum(mel, Array(kLogFloor))), {1, f, kParakeetMelBands});
  if (!features.ok()) return array_failed(features);
  return features;
}

}  // namespace vek::backend
