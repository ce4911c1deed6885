// The LTX audio path: the stage, block and layer discovery of the loaders on hand-made weight
// maps, the mel and waveform of the small weights of tests/make_ltx_vae_fixture.py against the
// numpy reference, the snake activation, and the ffmpeg mux (its arguments, PCM bytes and
// cleanup through a fake program, and a real ffmpeg probed back with ffprobe).
#include "vek-models/ltx/detail/ltx_audio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/process.hpp"
#include "vek-models/ltx/testing/ltx_vae_fixture.hpp"
#include "vek-models/common/testing/reference.hpp"
#include "tests/fakes/fake_program.hpp"
#include "tests/fakes/scoped_env.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;
using vek::backend::testing::expect_close;
using vek::backend::testing::LtxVaeFixture;
using vek::backend::testing::log_field;

namespace {

using Kind = vek::inference::InferenceError::Kind;

// mkdtemp overwrites the six X in the buffer it is given and returns that same buffer, so the
// template has to be a writable string. The path is copied out of it before the string goes away.
fs::path temp_folder(const char* label) {
  std::string tmpl = fs::temp_directory_path() / (std::string(label) + "-XXXXXX");
  return mkdtemp(tmpl.data());
}

// Directory iteration has no defined order, so the names are sorted to let a test compare the
// whole list. Dot-files are listed too, which is how a forgotten hidden output would show up.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- hand-made weight maps: the loaders read names and keep arrays, so any array will do ----

const ar::Array kAny = ar::zeros({2, 3, 2});

// Two weights without bias or shortcut are all the VAE loader needs to accept a residual block.
void add_resnet(ar::WeightMap& w, const std::string& b) {
  w[b + ".conv1.conv.weight"] = kAny;
  w[b + ".conv2.conv.weight"] = kAny;
}

// The smallest map that load_ltx_audio_vae_decoder accepts: it loads with zero up stages. The
// tests add names to it, or erase one, so a failure comes from that single change.
ar::WeightMap audio_vae_base() {
  ar::WeightMap w;
  const std::string d = "audio_vae.decoder";
  w[d + ".conv_in.conv.weight"] = kAny;
  w[d + ".conv_out.conv.weight"] = kAny;
  add_resnet(w, d + ".mid.block_1");
  add_resnet(w, d + ".mid.block_2");
  w["audio_vae.per_channel_statistics._mean_of_means"] = kAny;
  w["audio_vae.per_channel_statistics._std_of_means"] = kAny;
  return w;
}

// A vocoder with the given up stages (kernel size each) and residual blocks (layers each).
ar::WeightMap vocoder_map(const std::vector<std::pair<int, int64_t>>& ups, const std::vector<int>& blocks) {
  ar::WeightMap w;
  w["vocoder.conv_pre.weight"] = kAny;
  // The kernel size sits in the second dimension of the weight, which is where the loader gets
  // both the stride and its kernel check.
  for (auto [i, k] : ups) w[fmt::format("vocoder.ups.{}.weight", i)] = ar::zeros({2, k, 2});
  // Residual blocks are numbered in one flat run over the whole vocoder. Nothing in a name says
  // which up stage a block belongs to.
  for (size_t r = 0; r < blocks.size(); ++r) {
    for (int j = 0; j < blocks[r]; ++j) {
      w[fmt::format("vocoder.resblocks.{}.convs1.{}.weight", r, j)] = kAny;
      w[fmt::format("vocoder.resblocks.{}.convs2.{}.weight", r, j)] = kAny;
    }
  }
  w["vocoder.act_post.act.alpha"] = kAny;
  w["vocoder.conv_post.weight"] = kAny;
  return w;
}

TEST(LtxAudioLoading, UpStagesAndTheirBlocksAreCountedFromTheNames) {
  const std::string up = "audio_vae.decoder.up.";
  struct Case {
    std::vector<std::string> blocks;  // "{stage}.block.{j}" prefixes given a block
    std::vector<std::string> others;  // further names under "up."
    std::vector<size_t> want_blocks;  // per stage
  };
  // The stage count is the highest index plus one. In the second case "+2" raises it to 3, but
  // block names are looked up under a plain "2.", so stage 2 exists with no blocks and the result
  // is {1, 0, 0}.
  const std::vector<Case> cases{
      // Stage 2 missing between 1 and 3: present, without blocks or upsample.
      {{"0.block.0", "1.block.0", "1.block.1", "3.block.0"}, {}, {1, 2, 0, 1}},
      // A leading plus counts; a minus, a letter and an empty piece do not.
      {{"0.block.0"}, {"+2.block.0.conv1.conv.weight", "-5.x", "4a.x", ".x"}, {1, 0, 0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh map, so names of one case cannot raise the stage count of the
    // next.
    ar::WeightMap w = audio_vae_base();
    for (const auto& b : c.blocks) add_resnet(w, up + b);
    for (const auto& o : c.others) w[up + o] = kAny;
    auto vae = load_ltx_audio_vae_decoder(w);
    ASSERT_TRUE(vae.has_value()) << vae.error().message();
    std::vector<size_t> got;
    for (const auto& s : vae->up) got.push_back(s.blocks.size());
    // Comparing the whole vector checks the number of stages and the blocks of each at once.
    EXPECT_EQ(got, c.want_blocks);
  }
  // The upsample is found by its own weight name. Its bias and the block's shortcut are optional
  // parts, so leaving their names out gives empty optionals and not a load error.
  ar::WeightMap with_upsample = audio_vae_base();
  add_resnet(with_upsample, up + "0.block.0");
  with_upsample[up + "0.upsample.conv.conv.weight"] = kAny;
  auto vae = load_ltx_audio_vae_decoder(with_upsample);
  ASSERT_TRUE(vae.has_value());
  EXPECT_TRUE(vae->up[0].upsample.has_value());
  EXPECT_FALSE(vae->up[0].upsample->bias.has_value());
  EXPECT_FALSE(vae->up[0].blocks[0].nin_shortcut.has_value());
}

// Unlike a missing stage, which loads empty, a missing block inside a stage is an error: blocks 0
// and 2 make the loader ask for block 1. The index 4000000000 does not fit a signed 32-bit
// integer, and the exact count in the message shows that it was neither wrapped nor cut before the
// limit of 64 was applied.
TEST(LtxAudioLoading, MissingOrRunawayNamesFail) {
  const std::string up = "audio_vae.decoder.up.";
  ar::WeightMap gap = audio_vae_base();
  add_resnet(gap, up + "0.block.0");
  add_resnet(gap, up + "0.block.2");
  ar::WeightMap huge = audio_vae_base();
  huge[up + "4000000000.block.0.conv1.conv.weight"] = kAny;
  ar::WeightMap no_stats = audio_vae_base();
  no_stats.erase("audio_vae.per_channel_statistics._std_of_means");
  const std::vector<std::pair<ar::WeightMap, std::string>> cases{
      {gap, "missing tensor: audio_vae.decoder.up.0.block.1.conv1.conv.weight"},
      {huge, "audio VAE decoder has 4000000001 up stages, more than 64"},
      {no_stats, "missing tensor: audio_vae.per_channel_statistics._std_of_means"},
  };
  for (const auto& [w, text] : cases) {
    auto vae = load_ltx_audio_vae_decoder(w);
    ASSERT_FALSE(vae.has_value()) << text;
    EXPECT_EQ(vae.error().kind(), Kind::inference_failed);
    EXPECT_EQ(vae.error().message(), text);
  }
}

TEST(LtxAudioLoading, VocoderStagesBlocksAndDilationsFollowTheNames) {
  struct Case {
    std::vector<std::pair<int, int64_t>> ups;
    std::vector<int> blocks;
    std::vector<size_t> want_per_stage;
  };
  // The expected split gives each stage the block count divided by the stage count, rounded down,
  // and the last stage takes the remainder. Five blocks over two stages give {2, 3}; one block
  // over three gives {0, 0, 1}. Without up stages there is no list at all, even with two blocks in
  // the map.
  const std::vector<Case> cases{
      // Index 3 is past the gap: never read, so its kernel of 1 does not fail the load.
      {{{0, 4}, {1, 6}, {3, 1}}, {1, 1, 1, 1, 1}, {2, 3}},
      {{{0, 4}, {1, 4}, {2, 4}}, {1}, {0, 0, 1}},
      {{}, {1, 1}, {}},
  };
  for (const Case& c : cases) {
    // The sink has to exist before the load to catch its records. A new one per case keeps the
    // count at the two records of a single load.
    vek::log::CaptureSink sink;
    auto voc = load_ltx_vocoder(vocoder_map(c.ups, c.blocks));
    ASSERT_TRUE(voc.has_value()) << voc.error().message();
    std::vector<size_t> per;
    for (const auto& s : voc->resblocks) per.push_back(s.size());
    EXPECT_EQ(per, c.want_per_stage);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "vocoder: discovered upsample stages");
    EXPECT_EQ(records[0].target, "vek_inference::backend::mlx_ltx");
    EXPECT_EQ(log_field(records[0], "num_ups"), std::to_string(c.want_per_stage.size()));
    EXPECT_EQ(log_field(records[0], "prefix"), "vocoder");
    EXPECT_EQ(records[1].message, "vocoder: discovered resblocks");
    // The log reports the blocks found in the names, not those given to a stage: the last case
    // logs 2 although it has no stages.
    EXPECT_EQ(log_field(records[1], "num_resblocks"), std::to_string(c.blocks.size()));
  }
  // The stride is half the kernel size rounded down: 4 gives 2 and 7 gives 3.
  auto strides = load_ltx_vocoder(vocoder_map({{0, 4}, {1, 7}}, {}));
  ASSERT_TRUE(strides.has_value());
  EXPECT_EQ(strides->ups[0].stride, 2);
  EXPECT_EQ(strides->ups[1].stride, 3);

  // Half of a kernel of 1 would be a stride of 0, so the loader refuses it. The stage is now
  // reachable, unlike index 3 in the table above.
  auto short_kernel = load_ltx_vocoder(vocoder_map({{0, 4}, {1, 1}}, {}));
  ASSERT_FALSE(short_kernel.has_value());
  EXPECT_EQ(short_kernel.error().message(), "vocoder ups.1 has invalid kernel size 1");

  // Block 1 is the one with seven layers. Its dilations run through 1, 3, 5, 7, 11, 13, and the
  // seventh layer, past the end of that list, gets 1.
  auto layers = load_ltx_vocoder_res_block(vocoder_map({}, {3, 7}), "vocoder", 1);
  ASSERT_TRUE(layers.has_value());
  std::vector<int32_t> dilations;
  for (const auto& l : layers->layers) dilations.push_back(l.dilation);
  EXPECT_EQ(dilations, (std::vector<int32_t>{1, 3, 5, 7, 11, 13, 1}));
  // No "act.alpha" names: α is a single one, and without β the snake divides by it.
  EXPECT_EQ(ar::shape_text(layers->layers[0].acts1.alpha.shape()), "(1,)");
  // An unreadable item becomes 0 here and fails the comparison with 1.
  EXPECT_EQ(layers->layers[0].acts1.alpha.item<float>().value_or(0), 1.0f);
  EXPECT_FALSE(layers->layers[0].acts2.beta.has_value());

  // Layer 1 keeps its convs1 weight and loses only convs2. The load must fail with the exact
  // missing name and not shorten the block to one layer.
  ar::WeightMap missing = vocoder_map({{0, 4}}, {2});
  missing.erase("vocoder.resblocks.0.convs2.1.weight");
  auto failed = load_ltx_vocoder(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "missing tensor: vocoder.resblocks.0.convs2.1.weight");
}

// The function under test is x + β·sin²(αx), with 1/α in place of a missing β. With α = 1 the sine
// is 0 at x = 0 and 1 at π/2, so the added term there is exactly 1 without β and 2 with β = 2.
TEST(LtxSnake, AddsTheSquaredSineScaledByBetaOrOverAlpha) {
  const float half_pi = std::numbers::pi_v<float> / 2;
  ar::Array x = ar::Array::from_vector<float>({0.0f, half_pi});
  const LtxSnake plain{ar::ones({1}), std::nullopt};
  const LtxSnake with_beta{ar::ones({1}), ar::full({1}, 2.0f)};
  auto a = ltx_snake(x, plain).to_vector<float>();
  auto b = ltx_snake(x, with_beta).to_vector<float>();
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ((*a)[0], 0.0f);
  EXPECT_FLOAT_EQ((*a)[1], half_pi + 1);
  EXPECT_FLOAT_EQ((*b)[1], half_pi + 2);
  // α = 2 without β: sin(π)² / 2 is 0 at π/2; at π/4 sin(π/2)² / 2 = 0.5.
  const LtxSnake alpha_two{ar::full({1}, 2.0f), std::nullopt};
  auto c = ltx_snake(ar::Array::from_vector<float>({half_pi / 2}), alpha_two).to_vector<float>();
  ASSERT_TRUE(c);
  EXPECT_NEAR((*c)[0], half_pi / 2 + 0.5f, 1e-6f);
}

// ---- the small checkpoint ----

class LtxAudio : public ::testing::Test {
 protected:
  // The fixture and the decoder are built once and shared by the tests of this suite, so a test
  // that needs other weights must change a copy. The decoder pointer is set only after a
  // successful load.
  static void SetUpTestSuite() {
    fixture_ = new LtxVaeFixture();
    ASSERT_TRUE(fixture_->ok());
    auto decoder = load_ltx_audio_decoder(fixture_->weights());
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message();
    decoder_ = new LtxAudioDecoder(std::move(*decoder));
  }
  // After a failed setup the decoder pointer is still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete decoder_;
    delete fixture_;
  }
  static inline LtxVaeFixture* fixture_ = nullptr;
  static inline LtxAudioDecoder* decoder_ = nullptr;
};

// Five residual blocks over two up stages split into 2 and 3 here as well, this time from real
// fixture names. Stage 0 has no upsample, and stage 1 opens with a block that needs its shortcut,
// so both optional parts are covered.
TEST_F(LtxAudio, TheCheckpointLoadsWithItsStagesAndBlocks) {
  ASSERT_EQ(decoder_->audio_vae.up.size(), 3u);
  EXPECT_FALSE(decoder_->audio_vae.up[0].upsample.has_value());
  EXPECT_TRUE(decoder_->audio_vae.up[1].blocks[0].nin_shortcut.has_value());
  ASSERT_EQ(decoder_->vocoder.resblocks.size(), 2u);
  EXPECT_EQ(decoder_->vocoder.resblocks[0].size(), 2u);
  EXPECT_EQ(decoder_->vocoder.resblocks[1].size(), 3u);
}

// float32 reference against float32 weights: only summation order differs.
TEST_F(LtxAudio, MelAndWaveformMatchTheReference) {
  const ar::Array latent = fixture_->input("audio_latent");
  const LtxAudioVaeDecoder& vae = decoder_->audio_vae;
  // The decoder's input as decode_audio_latents builds it: un-normalised, 8 channels over bins.
  ar::Array z = latent * ar::reshape(vae.std_of_means, {1, 1, -1}) + ar::reshape(vae.mean_of_means, {1, 1, -1});
  // The last axis holds 8 channels times the bins, so [1, T, 8·bins] becomes [1, 8, T, bins]. The
  // statistics have one value per entry of the flat axis, so they must be applied before this
  // reshape.
  z = ar::transpose(ar::reshape(z, {1, latent.dim(1), 8, -1}), {0, 2, 1, 3});
  // The mel is compared on its own first. If only the waveform below differs, the error lies
  // behind the VAE.
  expect_close(ltx_audio_vae_decode(vae, z), fixture_->reference("mel"), 1e-4f);

  // This call takes the raw latent because it undoes the normalisation itself. Passing z would
  // apply the statistics twice.
  auto wave = decode_audio_latents(*decoder_, latent);
  ASSERT_TRUE(wave.has_value()) << wave.error().message();
  expect_close(*wave, fixture_->reference("waveform"), 1e-4f);
}

// A bfloat16 checkpoint gives a bfloat16 waveform, which the mux reads through a cast. Every
// intermediate is rounded to bfloat16 over some twenty convolutions: about 6e-2 of the scale.
TEST_F(LtxAudio, ABfloat16CheckpointDecodesWithinItsRounding) {
  // A copy of the map is cast, so the shared fixture keeps its float32 weights for the other
  // tests.
  ar::WeightMap w = fixture_->weights();
  for (auto& [key, a] : w) a = ar::astype(a, ar::Dtype::bfloat16);
  auto decoder = load_ltx_audio_decoder(w);
  ASSERT_TRUE(decoder.has_value());
  auto wave = decode_audio_latents(*decoder, fixture_->input("audio_latent"));
  ASSERT_TRUE(wave.has_value()) << wave.error().message();
  expect_close(*wave, fixture_->reference("waveform"), 1e-1f);
}

// Rank 2 is refused by a check with its own message. For the width only the error kind is
// compared, not the text.
TEST_F(LtxAudio, LatentsOfAnotherShapeAreRefused) {
  auto rank = decode_audio_latents(*decoder_, ar::zeros({5, 32}));
  ASSERT_FALSE(rank.has_value());
  EXPECT_EQ(rank.error().message(), "the audio latent must have 3 dimensions, got 2");
  // 36 channels do not split over the 8 input channels of the decoder.
  auto width = decode_audio_latents(*decoder_, ar::zeros({1, 5, 36}));
  ASSERT_FALSE(width.has_value());
  EXPECT_EQ(width.error().kind(), Kind::inference_failed);
}

// ---- the mux ----

// A stand-in for ffmpeg that keeps its arguments, a copy of the PCM input and the mode of the
// PCM file's folder in `dir`, writes "muxed" to the output (its last argument), then prints
// `err` and exits with `code`.
void write_fake_ffmpeg(const fs::path& dir, int code, const std::string& err) {
  std::ofstream f(dir / "ffmpeg");
  // The folder and `err` are pasted into single-quoted shell strings, so neither may contain a
  // single quote. The PCM file is recognised as the second -i, which relies on the video being the
  // first input, and the file: prefix is stripped before a path is used. The copy has to be taken
  // while the program runs, because the mux removes its temporary folder afterwards.
  f << "#!/bin/sh\n"
    << "d='" << dir.string() << "'\n"
    << ": > \"$d/args\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
    << "prev=''; n=0; last=''\n"
    << "for a in \"$@\"; do\n"
    << "  if [ \"$prev\" = -i ]; then n=$((n+1)); if [ $n = 2 ]; then p=\"${a#file:}\";"
    << " cp -- \"$p\" \"$d/pcm\"; stat -c %a \"$(dirname -- \"$p\")\" > \"$d/pcm_mode\"; fi; fi\n"
    << "  prev=\"$a\"; last=\"$a\"\n"
    << "done\n"
    << "printf muxed > \"${last#file:}\"\n"
    << "printf '%s' '" << err << "' >&2\n"
    << "exit " << code << "\n";
  // The script must be flushed and closed before it is run: Linux refuses to execute a file that
  // is still open for writing.
  f.close();
  // A file made by ofstream has no execute bit.
  chmod((dir / "ffmpeg").c_str(), 0755);
}

// One element per line, matching the script's one argument per line. A file that does not exist
// gives an empty list.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Gives each test its own tree: bin for the fake program, out for the video, tmp for temporary
// files. TMPDIR points at tmp, so anything the mux leaves behind lands in a folder the test can
// list.
class LtxMux : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_folder("ltx-mux");
    fs::create_directories(bin_ = root_ / "bin");
    fs::create_directories(out_ = root_ / "out");
    fs::create_directories(tmp_ = root_ / "tmp");
    tmpdir_.emplace("TMPDIR", tmp_.c_str());
    video_ = out_ / "clip.mp4";
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // test body starts.
    std::ofstream(video_) << "video";
  }
  void TearDown() override {
    // The TMPDIR scope ends before the folder it names is deleted.
    tmpdir_.reset();
    fs::remove_all(root_);
  }
  fs::path root_, bin_, out_, tmp_, video_;
  // Optional because its value, the tmp folder, is known only once SetUp has run.
  std::optional<vek::testing::ScopedEnv> tmpdir_;
};

TEST_F(LtxMux, HandsFfmpegFilePathsAndTheClampedInterleavedSamples) {
  write_fake_ffmpeg(bin_, 0, "");
  vek::testing::PathFront path(bin_);
  const float nan = std::nanf("");
  // Left 0.5, 1.5, NaN; right -0.25, -2, infinity.
  ar::Array wave = ar::Array::from_vector<float>({0.5f, 1.5f, nan, -0.25f, -2.0f, INFINITY}, {1, 2, 3});
  vek::log::CaptureSink sink;
  auto r = mux_audio_into_mp4(video_, wave, 16000);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  auto pcm = vek::file::read_all(bin_ / "pcm");
  ASSERT_TRUE(pcm.has_value());
  std::vector<float> samples(pcm->size() / 4);
  std::memcpy(samples.data(), pcm->data(), pcm->size());
  // Interleaving gives L0 R0 L1 R1 L2 R2. 1.5 and -2 are clamped to 1 and -1, while NaN and
  // infinity both become 0: infinity is not clamped to full scale.
  EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.25f, 1.0f, -1.0f, 0.0f, 0.0f}));
  // Mode 700 means that only the owner can enter the folder holding the PCM file.
  EXPECT_EQ(lines(bin_ / "pcm_mode"), std::vector<std::string>{"700"});

  const std::vector<std::string> args = lines(bin_ / "args");
  // The 22 arguments are 11 up to the second -i, the PCM path, 9 output options and the output
  // path. The two temporary paths end in a part that changes from run to run, so only their
  // beginnings are compared.
  ASSERT_EQ(args.size(), 22u);
  const std::vector<std::string> head{"-nostdin", "-y", "-i", "file:" + video_.string(), "-f", "f32le",
                                      "-ar", "16000", "-ac", "2", "-i"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), head);
  EXPECT_TRUE(args[11].starts_with("file:" + tmp_.string() + "/")) << args[11];
  const std::vector<std::string> tail{"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", "-f", "mp4"};
  EXPECT_EQ(std::vector<std::string>(args.begin() + 12, args.begin() + 21), tail);
  // The output is first written to a dot-file in the video's own folder, so the video itself stays
  // intact until ffmpeg has succeeded.
  EXPECT_TRUE(args[21].starts_with("file:" + out_.string() + "/.clip.mp4.with_audio.mp4-")) << args[21];

  // The muxed file replaced the video; nothing else is left beside it or in the temporary folder.
  EXPECT_EQ(vek::file::read_all(video_).value_or(""), "muxed");
  EXPECT_EQ(entries(out_), std::vector<fs::path>{"clip.mp4"});
  EXPECT_TRUE(entries(tmp_).empty());
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "muxed audio into mp4");
  // Samples are counted per channel: 3 here, not the 6 values written.
  EXPECT_EQ(log_field(records[0], "samples"), "3");
  EXPECT_EQ(log_field(records[0], "sample_rate"), "16000");
}

TEST_F(LtxMux, AFailedOrMissingFfmpegLeavesTheVideoAndNoFiles) {
  // The fake writes its output before it exits with 1, so there is a partial file to clean up. The
  // byte 0xFF is never valid UTF-8, and the error text must carry the replacement character
  // U+FFFD, bytes EF BF BD, in its place.
  write_fake_ffmpeg(bin_, 1, "Invalid data \xff found");
  ar::Array wave = ar::zeros({2, 100});
  {
    vek::testing::PathFront path(bin_);
    auto r = mux_audio_into_mp4(video_, wave, 16000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::inference_failed);
    EXPECT_EQ(r.error().message(), "ffmpeg audio mux failed: Invalid data \xEF\xBF\xBD found");
  }
  {
    vek::testing::PathFront path(bin_);
    // This folder is never created, so no ffmpeg is found and the mux fails at the spawn. That has
    // its own message, whose end depends on the system and is not compared.
    vek::testing::PathFront::only(root_ / "nowhere");
    auto r = mux_audio_into_mp4(video_, wave, 16000);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("ffmpeg audio mux spawn failed: ")) << r.error().message();
  }
  // Checked after both failures, since they ran on the same video.
  EXPECT_EQ(vek::file::read_all(video_).value_or(""), "video");
  EXPECT_EQ(entries(out_), std::vector<fs::path>{"clip.mp4"});
  EXPECT_TRUE(entries(tmp_).empty());
}

TEST_F(LtxMux, WaveformsOfAnotherShapeAreRefusedBeforeFfmpeg) {
  // The fake would succeed if it were called, so each refusal below must come from the mux's own
  // checks.
  write_fake_ffmpeg(bin_, 0, "");
  vek::testing::PathFront path(bin_);
  const std::vector<std::pair<ar::Array, std::string>> cases{
      {ar::zeros({200}), "expected waveform rank 2 or 3, got 1"},
      {ar::zeros({1, 1, 2, 200}), "expected waveform rank 2 or 3, got 4"},
      {ar::zeros({1, 1, 200}), "expected stereo waveform, got 1 channels"},
      {ar::zeros({3, 200}), "expected stereo waveform, got 3 channels"},
  };
  for (const auto& [wave, text] : cases) {
    auto r = mux_audio_into_mp4(video_, wave, 16000);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), text);
  }
  // A leading batch dimension is accepted only when it is 1. With 2 the channel count is right,
  // and it is the squeeze that fails.
  auto squeeze = mux_audio_into_mp4(video_, ar::zeros({2, 2, 200}), 16000);
  ASSERT_FALSE(squeeze.has_value());
  EXPECT_TRUE(squeeze.error().message().starts_with("waveform squeeze: ")) << squeeze.error().message();
  // The fake creates this file as its first step, so its absence shows that it was never started.
  EXPECT_FALSE(fs::exists(bin_ / "args"));
  EXPECT_EQ(vek::file::read_all(video_).value_or(""), "video");
}

// A real ffmpeg on a relative output whose name reads like an option and a protocol.
TEST_F(LtxMux, RealFfmpegAddsAStereoTrackOfTheWaveformsLength) {
  // The previous folder is recorded by the member initialiser before the constructor body changes
  // it. The destructor brings it back even when an ASSERT returns early, and it runs before
  // TearDown deletes the folder.
  struct InFolder {
    fs::path previous = fs::current_path();
    explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous); }
  } in_out(out_);
  // Without the file: prefix ffmpeg would take the leading dash for an option and the part before
  // the colon for a protocol.
  const std::string name = "-v:clip.mp4";
  // The video lasts 3 s and the waveform 2 s, so the track length checked below cannot come from
  // the video by accident.
  auto made = vek::process::run_captured(
      "ffmpeg", {"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=8:duration=3", "-c:v", "libx264",
                 "-pix_fmt", "yuv420p", "-f", "mp4", "file:" + name});
  ASSERT_TRUE(made.has_value() && made->exit.success()) << (made ? made->err : made.error().message);
  // 2 s of a 440 Hz tone, left and right apart.
  std::vector<float> samples(2 * 32000);
  for (int i = 0; i < 32000; ++i) {
    samples[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 16000);
    // Planar layout again: the right channel starts at 32000, which is 2 s at 16000 Hz.
    samples[32000 + i] = -samples[i];
  }
  auto r = mux_audio_into_mp4(name, ar::Array::from_vector(samples, {1, 2, 32000}), 16000);
  auto probe = vek::process::run_captured(
      "ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                  "stream=codec_name,channels,sample_rate,duration", "-of", "default=noprint_wrappers=1",
                  "file:" + name});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(probe.has_value() && probe->exit.success());
  EXPECT_NE(probe->out.find("codec_name=aac"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("sample_rate=16000"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("channels=2"), std::string::npos) << probe->out;
  const size_t at = probe->out.find("duration=");
  ASSERT_NE(at, std::string::npos);
  // The 9 skips "duration=", and stod stops at the line end. AAC codes frames of 1024 samples,
  // 0.064 s at this rate, so the length need not be exactly 2 s.
  EXPECT_NEAR(std::stod(probe->out.substr(at + 9)), 2.0, 0.1);
  // The dash sorts before the letter c, so the new file comes first; clip.mp4 is the one from
  // SetUp.
  EXPECT_EQ(entries(out_), (std::vector<fs::path>{name, "clip.mp4"}));
  EXPECT_TRUE(entries(tmp_).empty());
}

}  // namespace
