// The recogniser's input stage: WAV reading (every accepted layout, every refusal with its
// text, files from espeak-ng and sox) and log-mel features against a numpy reference.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-models/parakeet/parakeet.hpp"
#include "vek-models/parakeet/testing/parakeet_fixture.hpp"

namespace vek::backend {
namespace {

namespace fs = std::filesystem;
using testing::expect_close_absolute;
using testing::ParakeetFixture;

// Builds WAV files byte by byte to check the decoder's accepted layouts and refusals, then
// compares real speech files and their log-mel features with stored references. The small helpers
// nest: integers form a format body or samples, chunk wraps them with a header, and riff puts the
// file header in front. Tests on real speech share one fixture, which supplies the WAV paths and
// the reference arrays. Features are compared by a helper of their own, as plain differences of
// logarithms would be too strict for weak bands.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
// Passing `declared` writes that size in place of the real one and leaves out the pad byte, so a
// test can build chunks that claim more than they hold.
std::string chunk(std::string_view id, std::string_view body, std::optional<uint32_t> declared = std::nullopt) {
  std::string c(id);
  put32(c, declared.value_or(static_cast<uint32_t>(body.size())));
  c += body;
  if (body.size() % 2 && !declared) c.push_back('\0');
  return c;
}
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string b;
  put16(b, format);
  put16(b, channels);
  put32(b, rate);
  // Byte rate and block size fill their places in the layout; the decoder reads neither.
  put32(b, rate * channels * bits / 8);
  put16(b, static_cast<uint16_t>(channels * bits / 8));
  put16(b, bits);
  return b;
}
// The explicit length 12 is needed because the literal contains zero bytes, at which a plain C
// string would end. The RIFF size stays 0, which the decoder does not look at.
std::string riff(std::string_view chunks) { return std::string("RIFF\0\0\0\0WAVE", 12) + std::string(chunks); }
std::string pcm16(std::initializer_list<int16_t> v) {
  std::string s;
  for (int16_t x : v) put16(s, static_cast<uint16_t>(x));
  return s;
}
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, std::string_view data) {
  return riff(chunk("fmt ", fmt_body(format, channels, rate, bits)) + chunk("data", data));
}

// An accepted file gives "(accepted)", which equals no expected text, so a missing refusal shows
// up as a readable mismatch.
std::string error_of(std::string_view bytes) {
  auto r = decode_wav_samples(bytes);
  return r ? "(accepted)" : r.error().message();
}

TEST(WavReading, RefusalsNameTheProblem) {
  const std::string some = pcm16({1, 2, 3});
  const std::string canonical_empty = wav(1, 1, 16000, 16, "");
  // Pins the boundary: 12 + 8 + 16 + 8 = 44 bytes pass the length check and fail later for lack of
  // data, while 43 bytes are too short.
  ASSERT_EQ(canonical_empty.size(), 44u);
  std::string not_riff = canonical_empty;
  not_riff[0] = 'X';
  // A "fmt " header at the end of the file whose body would run past it.
  const std::string cut_fmt = riff(chunk("JUNK", std::string(20, 'j')) + "fmt " + std::string("\x10\0\0\0", 4) +
                                   std::string(2, 'x'));
  // Some cases have two problems on purpose and fix the order of the checks: format 3 at 44100 Hz
  // must report the format. A file with no "fmt " chunk reports format 0.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {std::string(43, 'R'), "WAV file too short"},
      {not_riff, "not a valid WAV file"},
      {canonical_empty, "no data chunk found in WAV"},
      {wav(3, 1, 16000, 32, some), "unsupported WAV format 3, only PCM (1) supported"},
      {wav(65534, 1, 16000, 16, some), "unsupported WAV format 65534, only PCM (1) supported"},
      {riff(chunk("data", some) + chunk("LIST", std::string(40, 'l'))), "unsupported WAV format 0, only PCM (1) supported"},
      {wav(1, 1, 44100, 16, some), "expected 16000Hz, got 44100Hz"},
      {wav(3, 1, 44100, 16, some), "unsupported WAV format 3, only PCM (1) supported"},
      {wav(1, 1, 16000, 8, some), "unsupported bits_per_sample: 8"},
      {wav(1, 1, 16000, 24, some), "unsupported bits_per_sample: 24"},
      {wav(1, 0, 16000, 16, some), "WAV file declares 0 channels"},
      {cut_fmt, "WAV fmt chunk runs past the end of the file"},
      // A later empty data chunk replaces the earlier one.
      {riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", some) + chunk("data", "")), "no data chunk found in WAV"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.want) << c.want;
  // A file that cannot be read fails before decoding, and its text carries the path and the
  // system's reason.
  auto missing = read_wav_samples("/nonexistent/x.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::failure_text(missing.error()), "inference failed: read wav: /nonexistent/x.wav: No such file or directory");
}

// Exact equality is possible because scaling by a power of two adds no rounding: 8192 / 32768 is
// exactly 0.25.
TEST(WavReading, SamplesOfEveryAcceptedLayout) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<float> want;
  } cases[] = {
      {"16-bit extremes", wav(1, 1, 16000, 16, pcm16({-32768, 32767, 0})), {-1.0f, 0.999969482421875f, 0.0f}},
      {"stereo: the first channel only", wav(1, 2, 16000, 16, pcm16({16384, -16384, 16384, -16384})), {0.5f, 0.5f}},
      // 32-bit integer PCM holds integers, scaled like 16-bit ones.
      {"32-bit integers", [] {
         std::string d;
         // 0x40000000 is 2^30, half of full scale. 0x7fffffff has more bits than a float holds and
         // rounds up to 1.0.
         for (uint32_t v : {0x40000000u, 0x80000000u, 0x7fffffffu}) put32(d, v);
         return wav(1, 1, 16000, 32, d);
       }(), {0.5f, -1.0f, 1.0f}},
      {"odd LIST chunk skipped with its pad byte",
       riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "abc") + chunk("data", pcm16({8192}))), {0.25f}},
      {"data size beyond the file", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16({8192, 8192}), 1000)),
       {0.25f, 0.25f}},
      {"trailing odd byte ignored", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16({8192}) + "z", 3)),
       {0.25f}},
      {"one byte of 16-bit audio is no sample", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", "z", 1)), {}},
      {"a later fmt chunk wins",
       riff(chunk("fmt ", fmt_body(3, 1, 8000, 8)) + chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm16({-16384}))),
       {-0.5f}},
  };
  for (const Case& c : cases) {
    auto got = decode_wav_samples(c.bytes);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

class SpeechFiles : public ::testing::Test {
 protected:
  // The fixture is built once for the whole suite and deleted after its last test, so the tests
  // must leave it unchanged.
  static void SetUpTestSuite() { fixture_ = new ParakeetFixture(true); }
  static void TearDownTestSuite() { delete fixture_; }
  static inline ParakeetFixture* fixture_ = nullptr;
};

TEST_F(SpeechFiles, SoxVariantsAreReadOrRefused) {
  ASSERT_TRUE(fixture_->ok());
  auto mono = read_wav_samples(fixture_->wav("speech"));
  ASSERT_TRUE(mono) << mono.error().message();
  // The reference samples must match bit for bit; the later comparisons build on this file.
  EXPECT_EQ(*mono, fixture_->floats("speech_samples"));
  EXPECT_GT(mono->size(), 16000u);  // over a second of speech
  auto stereo = read_wav_samples(fixture_->wav("speech_stereo"));
  ASSERT_TRUE(stereo);
  // Equality in length as well as in values shows that the second channel is skipped, not mixed in
  // or appended.
  EXPECT_EQ(*stereo, *mono);
  // The same speech at 32 bits: integers, within one 16-bit step of the 16-bit file.
  auto wide = read_wav_samples(fixture_->wav("speech_s32"));
  ASSERT_TRUE(wide);
  expect_close_absolute(*wide, *mono, 1.0f / 32768, "32-bit against 16-bit");
  // The two 24-bit files fail at different checks: one declares format 1 and gets as far as the
  // bit depth, the other declares 65534 and is refused for its format first.
  for (auto [name, want] : {std::pair{"speech_44k", "expected 16000Hz, got 44100Hz"},
                            {"speech_float", "unsupported WAV format 3, only PCM (1) supported"},
                            {"speech_24", "unsupported bits_per_sample: 24"},
                            {"speech_24x", "unsupported WAV format 65534, only PCM (1) supported"},
                            {"speech_u8", "unsupported bits_per_sample: 8"}}) {
    auto r = read_wav_samples(fixture_->wav(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(testing::failure_text(r.error()), std::string("inference failed: ") + want);
  }
}

// Uses EXPECT because ASSERT can only return from a void function. After a failure the result is
// empty, so the callers' size checks fail too.
std::vector<float> features_of(std::span<const float> samples) {
  auto f = log_mel_spectrogram(samples);
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f->to_vector<float>() : std::vector<float>{};
}

// Log powers compared as powers relative to their frame's strongest band: bands far below
// it carry the FFT's float32 rounding, which the logarithm magnifies.
void expect_features_close(const std::vector<float>& got, const std::vector<float>& want) {
  // Stops this helper before it reads out of bounds; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  for (size_t frame = 0; frame < want.size() / 128; ++frame) {
    const float* g = got.data() + frame * 128;
    const float* w = want.data() + frame * 128;
    // Taken from the reference and used for both sides, so a wrong overall level in the result is
    // not scaled away.
    const float top = *std::max_element(w, w + 128);
    for (int b = 0; b < 128; ++b) {
      const float rel = std::abs(std::exp(g[b] - top) - std::exp(w[b] - top));
      worst = std::max(worst, rel);
      // The relative limit alone would miss errors here: a band 12 below the top has a relative
      // power of about 6e-6, so losing it entirely would stay under 1e-5. Bands above that line
      // must therefore also agree as logarithms.
      if (w[b] > top - 12) EXPECT_NEAR(g[b], w[b], 1e-3f) << "frame " << frame << " band " << b;
    }
  }
  EXPECT_LE(worst, 1e-5f);
}

TEST_F(SpeechFiles, LogMelFeaturesMatchTheReference) {
  ASSERT_TRUE(fixture_->ok());
  std::vector<int64_t> shape;
  auto want = fixture_->floats("speech_mel", &shape);
  auto samples = fixture_->floats("speech_samples");
  auto f = log_mel_spectrogram(samples);
  ASSERT_TRUE(f);
  // The reference has one row per frame and no batch axis; the leading 1 comes from the
  // spectrogram.
  EXPECT_EQ(f->shape(), (array::Shape{1, shape[0], 128}));
  expect_features_close(*f->to_vector<float>(), want);
  // 401 samples are padded to 560: two frames.
  auto short_want = fixture_->floats("short_mel");
  // Starts 4000 samples in, and 401 is one sample more than a window, the smallest input that
  // needs a second frame.
  auto short_got = features_of(std::span(samples).subspan(4000, 401));
  ASSERT_EQ(short_got.size(), 2u * 128);
  expect_features_close(short_got, short_want);
}

TEST(LogMel, FrameCountsAndTheFloor) {
  // The pairs sit on both sides of each step: 560 samples fill two frames exactly and 561 start a
  // third. For 16000, the 15600 samples after the first window need 98 hops, which makes 99
  // frames.
  for (auto [n, frames] : {std::pair<uint64_t, int64_t>{0, 1}, {1, 1}, {400, 1}, {401, 2}, {560, 2}, {561, 3}, {16000, 99}}) {
    EXPECT_EQ(*mel_frame_count(n), frames) << n;
  }
  // Works out to 671088720 samples, the last count that fits; one more starts a frame beyond the
  // limit.
  const uint64_t longest = 400 + uint64_t{160} * (kParakeetMaxMelFrames - 1);
  EXPECT_EQ(*mel_frame_count(longest), kParakeetMaxMelFrames);
  auto over = mel_frame_count(longest + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "audio too long: 671088721 samples give more than 4194303 mel frames");
  // Silence, and no samples at all, sit on the floor ln(1e-10) everywhere.
  for (size_t n : {0u, 1u, 16000u}) {
    auto f = features_of(std::vector<float>(n, 0.0f));
    ASSERT_EQ(f.size(), static_cast<size_t>(*mel_frame_count(n)) * 128);
    // Zero samples still give one frame, made entirely of padding, so empty input has the same
    // values as silence and no minus infinity.
    for (float v : f) ASSERT_FLOAT_EQ(v, std::log(1e-10f));
  }
}

}  // namespace
}  // namespace vek::backend
