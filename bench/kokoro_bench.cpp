// Kokoro synthesis speed at full size with random float32 weights: a 200-character sentence
// spoken into a WAV file, as a real-time factor (seconds of audio per second of compute), at
// 8 and 2 threads, and the encoder and the decoder alone.
//
// Full size: the fixed configuration (PLBert of width 768 with 12 heads and one shared layer,
// feed-forward 2048, 128-wide embeddings, 512 positions, a 512-wide bert_encoder), five duration
// convolutions of width 512 with an output layer biased to two frames per token, 512-wide style
// and text projections, and a decoder of HiFi-GAN's first configuration with the spectral head:
// conv_pre 512 channels (kernel 7), upsample layers to 256, 128, 64 and 32 channels (kernels 16,
// 16, 4, 4 at strides 8, 8, 2, 2), three resblocks per layer of six convolutions (kernels 3, 7
// and 11) and conv_post to 18 channels (kernel 7). Each frame is 1024 samples of audio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/model_bench.hpp"
#include "vek-array/cpu/gemm.hpp"
#include "vek-array/cpu/isa.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"

namespace ar = vek::array;
namespace fs = std::filesystem;
using namespace vek::backend;

using vek::bench::Threads;

namespace {

// Exactly 200 characters, 96 in the first literal and 104 in the second. BM_Decoder derives its
// frame count from this length, so a changed sentence changes the work of all three benchmarks.
constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog while seven wizards quietly box with jumping frogs, "
    "and a bright morning sun rises so slowly over the calm harbor where the fishing boats wait for the tide.";

// Collects named random tensors in the map that build_kokoro_backend takes. The helpers append
// .weight and .bias to a prefix, and a name used twice keeps only the later tensor.
struct Weights {
  WeightMap map;
  uint64_t seed = 1;

  // Each call takes the next seed, so tensors get different keys and every run builds the same
  // weights. A tensor added in the middle of full_size_weights shifts the seeds of those after it.
  ar::Array random(const ar::Shape& shape, float scale) {
    return ar::random::normal(shape, ar::Dtype::float32, 0.0f, scale, ar::random::key(seed++));
  }
  void linear(const std::string& p, int64_t out, int64_t in) {
    // A standard deviation of 1/sqrt(in) keeps the variance of a sum over in independent
    // unit-variance inputs near 1, whatever the width. For 768 inputs it is about 0.036.
    map.insert_or_assign(p + ".weight", random({out, in}, 1.0f / std::sqrt(static_cast<float>(in))));
    map.insert_or_assign(p + ".bias", random({out}, 0.02f));
  }
  void norm(const std::string& p, int64_t n) {
    map.insert_or_assign(p + ".weight", ar::ones({n}));
    map.insert_or_assign(p + ".bias", ar::zeros({n}));
  }
  void conv(const std::string& p, int64_t out, int64_t k, int64_t in, float gain = 1.0f) {
    // The layout is output channels, kernel, input channels. Each output sums k * in products, so
    // that count takes the place of in: kernel 7 over 512 channels gives 1/sqrt(3584), about
    // 0.017. A gain of 0.5 halves it.
    map.insert_or_assign(p + ".weight", random({out, k, in}, gain / std::sqrt(static_cast<float>(k * in))));
    map.insert_or_assign(p + ".bias", random({out}, 0.02f));
  }
};

WeightMap full_size_weights() {
  Weights w;
  w.map.insert_or_assign("bert.embeddings.word_embeddings.weight", w.random({178, 128}, 1.0f));
  w.map.insert_or_assign("bert.embeddings.position_embeddings.weight", w.random({512, 128}, 1.0f));
  w.map.insert_or_assign("bert.embeddings.token_type_embeddings.weight", w.random({2, 128}, 1.0f));
  w.linear("bert.encoder.embedding_hidden_mapping_in", 768, 128);
  const std::string layer = "bert.encoder.albert_layer_groups.0.albert_layers.0";
  for (const char* p : {".attention.query", ".attention.key", ".attention.value", ".attention.dense"}) {
    w.linear(layer + p, 768, 768);
  }
  w.norm(layer + ".attention.LayerNorm", 768);
  w.linear(layer + ".ffn", 2048, 768);
  w.linear(layer + ".ffn_output", 768, 2048);
  w.norm(layer + ".full_layer_layer_norm", 768);
  w.linear("bert.pooler.dense", 768, 768);
  w.linear("bert_encoder", 512, 768);
  for (int i = 0; i < 5; ++i) w.conv("duration_predictor.conv_layers." + std::to_string(i), 512, 3, 512);
  // With zero weights the text has no influence and the output is the bias, 2, for each token.
  // BM_Decoder counts on this when it takes two frames per id.
  w.map.insert_or_assign("duration_predictor.output.weight", ar::zeros({1, 512}));
  w.map.insert_or_assign("duration_predictor.output.bias", ar::full({1}, 2.0f));
  w.linear("style_encoder.proj", 128, 128);
  w.linear("text_to_mel.style_proj", 512, 128);
  w.linear("text_to_mel.text_proj", 512, 512);

  w.conv("decoder.conv_pre", 512, 7, 512);
  // Entry u is the input width of upsample layer u and entry u + 1 its output width, which the
  // layer's three resblocks keep. The last entry, 32, is also the input width of conv_post.
  const int64_t channels[] = {512, 256, 128, 64, 32};
  const int64_t kernels[] = {16, 16, 4, 4};
  for (int u = 0; u < 4; ++u) {
    w.conv("decoder.ups." + std::to_string(u), channels[u + 1], kernels[u], channels[u]);
    const int64_t resblock_kernels[] = {3, 7, 11};
    for (int j = 0; j < 3; ++j) {
      for (int c = 0; c < 6; ++c) {
        // Resblocks are numbered straight through the layers: block 1 of layer 2 is 3 * 2 + 1 = 7,
        // and the numbers run from 0 to 11.
        w.conv("decoder.resblocks." + std::to_string(3 * u + j) + ".convs." + std::to_string(c), channels[u + 1],
               resblock_kernels[j], channels[u + 1], 0.5f);
      }
    }
  }
  w.conv("decoder.conv_post", 18, 7, 32, 0.5f);
  // A member of a local object is not moved implicitly on return; without std::move the whole map
  // would be copied.
  return std::move(w.map);
}

// Builds the model on the first call and hands the same object to every benchmark. They call it
// before their timed loops, which keeps the build out of the figures. A failed build ends the
// process.
const KokoroBackend& backend() {
  static const KokoroBackend b = [] {
    auto r = build_kokoro_backend(full_size_weights(), fs::temp_directory_path());
    if (!r) {
      fprintf(stderr, "building the backend failed: %s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return b;
}

void BM_Synthesize(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const KokoroBackend& b = backend();
  // The process id keeps two runs at the same time from writing one file; iterations of one run
  // reuse it.
  const fs::path out = fs::temp_directory_path() / ("kokoro-bench-" + std::to_string(getpid()) + ".wav");
  double audio_seconds = 0;
  for (auto _ : st) {
    auto r = synthesize_kokoro(b, kSentence, "af_heart", out.string());
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      return;
    }
    // Taking off the 44-byte WAV header and dividing by two bytes per sample gives the samples. At
    // 404 frames that is 413,696 samples from a file of 827,436 bytes.
    audio_seconds += static_cast<double>((fs::file_size(out) - 44) / 2) / b.config.sample_rate;
  }
  fs::remove(out);
  st.counters["audio_s"] = audio_seconds / static_cast<double>(st.iterations());
  // kIsRate divides the total by the elapsed time, wall time here because of UseRealTime: 10
  // seconds of audio made in 4 give 2.5.
  st.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  st.SetLabel(std::string("BLAS ") + ar::cpu::blas_core_name());
}

void BM_Encoder(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const KokoroBackend& b = backend();
  const auto ids = kokoro_token_ids(kSentence, b.config.n_token);
  for (auto _ : st) {
    auto h = kokoro_encode(b, ids);
    if (!h) {
      st.SkipWithError(h.error().message().c_str());
      return;
    }
  }
}

void BM_Decoder(benchmark::State& st) {
  Threads threads(static_cast<int>(st.range(0)));
  const KokoroBackend& b = backend();
  // The frames of the sentence: two per id, 512 wide.
  const int64_t frames = 2 * static_cast<int64_t>(std::string_view(kSentence).size() + 2);
  // The fixed key gives the same input at every thread count: a batch of one with 2 * (200 + 2) =
  // 404 frames.
  const ar::Array aligned = ar::random::normal({1, frames, 512}, ar::Dtype::float32, 0, 1, ar::random::key(9));
  double audio_seconds = 0;
  for (auto _ : st) {
    auto wave = kokoro_waveform(b.decoder, kokoro_decode(b.decoder, aligned));
    if (!wave) {
      st.SkipWithError(wave.error().message().c_str());
      return;
    }
    audio_seconds += static_cast<double>(wave->size()) / b.config.sample_rate;
  }
  st.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// UseRealTime matters because CPU time is by default that of the main thread, which misses work
// done on pool threads.
BENCHMARK(BM_Synthesize)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encoder)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decoder)->ArgName("threads")->Arg(8)->Arg(2)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", core ? core : "(unset)");
  benchmark::AddCustomContext("openblas core", ar::cpu::blas_core_name());
  benchmark::AddCustomContext("kernel level", std::string(ar::cpu::isa_name(ar::cpu::active_isa())));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
