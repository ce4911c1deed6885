// Parakeet-TDT speed at the recogniser's full widths (24 layers of 1024, 8 heads, feed-forward
// 4096, convolution module 1024 channels with a depthwise kernel of 9, two LSTM layers of 640,
// 1025 tokens, 5 durations) with random weights, on 60 s of audio: the encoder alone, greedy
// decoding alone, and the whole transcription from the WAV file (reading, features, encoder,
// decoding, words). The counter x_realtime is audio seconds per second of compute.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/model_bench.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-models/parakeet/parakeet.hpp"

namespace ar = vek::array;
using namespace vek::backend;

using vek::bench::Threads;

namespace {

// kRows is one more than the number of vocabulary entries made in model(), so the last token row
// has no text of its own.
constexpr int64_t D = kParakeetModelWidth, kFf = 4096, kConv = 1024, kKernel = 9, kSub = 256, kRows = 1025,
                  kJoint = 640, kDurations = 5;
constexpr double kSeconds = 60.0;

// Each weight() call takes the next seed. The model is built in a fixed order, so every run gets
// the same weights.
uint64_t g_seed = 1;

// Normal values with standard deviation 1 / sqrt(fan-in), where the fan-in is the product of all
// dimensions but the first. This keeps activations near unit scale through the layers. Shape
// {1024, 9, 1} has fan-in 9 and deviation 1/3; {4096, 1024} has fan-in 1024 and deviation 1/32.
ar::Array weight(const ar::Shape& shape) {
  int64_t fan_in = 1;
  for (size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
  return ar::random::normal(shape, ar::Dtype::float32, 0.0f, 1.0f / std::sqrt(static_cast<float>(fan_in)),
                            ar::random::key(g_seed++));
}
ParakeetLinear linear(int64_t out, int64_t in) { return {weight({out, in}), ar::zeros({out})}; }
ParakeetLayerNorm norm(int64_t n) { return {ar::ones({n}), ar::zeros({n}), 1e-5f}; }
ConformerFeedForward feed_forward() { return {norm(D), linear(kFf, D), linear(D, kFf)}; }

// Built on the first call and shared by all three benchmarks, which fetch it before their loops so
// that its construction is not timed.
const ParakeetBackend& model() {
  static const ParakeetBackend b = [] {
    ParakeetBackend m;
    // Every fourth entry carries U+2581, the SentencePiece word-start mark: 0 and 4 become marked
    // "p0" and "p4", while 1 to 3 are plain continuations.
    for (int64_t i = 0; i < kRows - 1; ++i) m.vocabulary.push_back((i % 4 == 0 ? "\xE2\x96\x81p" : "p") + std::to_string(i));
    ConvSubsampling& s = m.encoder.subsampling;
    int64_t cin = kParakeetMelBands;
    for (int i = 0; i < 3; ++i) {
      s.conv_weight[i] = weight({kSub, 3, cin});
      s.conv_bias[i] = ar::zeros({kSub});
      // Only the first convolution reads mel bands; the next two read the 256 channels of the one
      // before.
      cin = kSub;
    }
    s.norm = norm(D);
    s.proj = linear(D, kSub);
    for (int64_t i = 0; i < kParakeetEncoderLayers; ++i) {
      ConformerLayer l;
      l.ff1 = feed_forward();
      // The last projection has a single input, so its fan-in is 1 and its weights have standard
      // deviation 1.
      l.mhsa = {norm(D), linear(D, D), linear(D, D), linear(D, D), linear(D, D), linear(kParakeetHeads, 1)};
      ConformerConvModule& c = l.conv;
      c.norm = norm(D);
      // Twice the channels, because the gated linear unit that follows in a Conformer halves them
      // to the 1024 the depthwise convolution takes.
      c.pointwise_conv1_weight = weight({2 * kConv, 1, D});
      c.pointwise_conv1_bias = ar::zeros({2 * kConv});
      c.depthwise_conv_weight = weight({kConv, kKernel, 1});
      c.depthwise_conv_bias = ar::zeros({kConv});
      // Unit scale and variance with zero shift and mean make the normalisation close to an
      // identity.
      c.batch_norm_weight = ar::ones({kConv});
      c.batch_norm_bias = ar::zeros({kConv});
      c.batch_norm_running_mean = ar::zeros({kConv});
      c.batch_norm_running_var = ar::ones({kConv});
      c.pointwise_conv2_weight = weight({D, 1, kConv});
      c.pointwise_conv2_bias = ar::zeros({D});
      l.ff2 = feed_forward();
      l.final_norm = norm(D);
      m.encoder.layers.push_back(std::move(l));
    }
    m.encoder.final_norm = norm(D);
    m.prediction.embedding = weight({kRows, kParakeetLstmHidden});
    for (int i = 0; i < kParakeetLstmLayers; ++i) {
      // The first dimension stacks the four LSTM gates. Input and recurrent weights share a shape
      // because the embedding is as wide as the hidden state.
      m.prediction.lstm.push_back({weight({4 * kParakeetLstmHidden, kParakeetLstmHidden}),
                                   weight({4 * kParakeetLstmHidden, kParakeetLstmHidden}),
                                   ar::zeros({4 * kParakeetLstmHidden})});
    }
    m.prediction.proj = linear(kParakeetLstmHidden, kParakeetLstmHidden);
    // Encoder and prediction outputs are both projected to the joint width, from which one head
    // scores tokens and the other durations.
    m.joint = {linear(kJoint, D), linear(kJoint, kParakeetLstmHidden), linear(kRows, kJoint), linear(kDurations, kJoint)};
    return m;
  }();
  return b;
}

// A minute of a few drifting tones in noise, as 16-bit PCM.
const std::vector<float>& audio() {
  static const std::vector<float> s = [] {
    std::vector<float> v(static_cast<size_t>(kSeconds * kParakeetSampleRate));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (size_t i = 0; i < v.size(); ++i) {
      const double t = static_cast<double>(i) / kParakeetSampleRate;
      // The sine also multiplies t inside the phase, so the first tone's momentary frequency is
      // 200 + 50 sin t + 50 t cos t Hz and its swing widens through the minute.
      const double x = 0.3 * std::sin(2 * M_PI * (200 + 50 * std::sin(t)) * t) + 0.1 * std::sin(2 * M_PI * 1200 * t);
      // Rounding leaves a whole number of 1/32768 steps, which wav_file() turns back into the same
      // integer: 0.25 gives 8191.75, rounds to 8192 and is stored as 0.25.
      v[i] = std::round(static_cast<float>(x + noise(rng)) * 32767.0f) / 32768.0f;
    }
    return v;
  }();
  return s;
}

// The minute as a WAV file in a private folder, removed when the benchmark ends.
struct TempWav {
  std::filesystem::path dir;
  ~TempWav() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(dir, ec);
  }
};

std::string wav_file() {
  static TempWav folder;
  static const std::string path = [] {
    char tmpl[] = "/tmp/parakeet-bench-XXXXXX";
    folder.dir = mkdtemp(tmpl);
    std::string p = (folder.dir / "minute.wav").string();
    const auto& s = audio();
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
    // The stream closes when the lambda returns, so the file is complete before a caller gets its
    // path.
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the samples.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    // A 16-byte format chunk: PCM, one channel, the sample rate, bytes per second, 2 bytes per
    // frame, 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(kParakeetSampleRate);
    u32(kParakeetSampleRate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    for (float x : s) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(x * 32768.0f))));
    return p;
  }();
  return path;
}

void BM_Encoder(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const ParakeetBackend& m = model();
  // Features are computed once outside the loop, so only the encoder is timed.
  auto features = log_mel_spectrogram(audio());
  if (!features) {
    st.SkipWithError(features.error().message().c_str());
    return;
  }
  int64_t frames = 0;
  for (auto _ : st) {
    auto e = conformer_encoder_forward(m, *features);
    if (!e) {
      st.SkipWithError(e.error().message().c_str());
      return;
    }
    frames = e->dim(1);
  }
  st.counters["encoder_frames"] = static_cast<double>(frames);
  // kIsRate divides by elapsed time: two iterations taking 3 s give 120 / 3 = 40 times real time.
  st.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// Greedy decoding alone, on encoder output of a minute's frame count.
void BM_Decode(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const ParakeetBackend& m = model();
  const int64_t frames = static_cast<int64_t>(kSeconds / kParakeetFrameSeconds);
  // Shaped [1, frames, width] like the encoder's output, so decoding needs no encoder run.
  const ar::Array encoded = ar::random::normal({1, frames, D}, ar::Dtype::float32, 0.0f, 1.0f, ar::random::key(11));
  size_t emitted = 0;
  for (auto _ : st) {
    auto d = parakeet_tdt_decode(encoded, m.prediction, m.joint, m.vocabulary);
    if (!d) {
      st.SkipWithError(d.error().message().c_str());
      return;
    }
    emitted = d->emissions.size();
  }
  st.counters["tokens"] = static_cast<double>(emitted);
  st.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Transcribe(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const ParakeetBackend& m = model();
  // The file is written before the loop; reading it back is part of each timed iteration.
  const std::string path = wav_file();
  size_t words = 0;
  for (auto _ : st) {
    auto r = transcribe_parakeet(m, path);
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      return;
    }
    words = r->words.size();
  }
  st.counters["words"] = static_cast<double>(words);
  st.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is used because the work spreads over pool threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_Encoder)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transcribe)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  // The core OpenBLAS reports, beside the one requested through the environment above. Context
  // must be added before the run, as it is printed at the start.
  benchmark::AddCustomContext("openblas core", ar::cpu::blas_core_name());
  benchmark::AddCustomContext("kernel level", std::string(ar::cpu::isa_name(ar::cpu::active_isa())));
  benchmark::AddCustomContext("products", "float32 on OpenBLAS: linear layers, pointwise and subsampling convolutions, "
                                          "attention; one-row decoding products on sgemv; KissFFT for the features");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
