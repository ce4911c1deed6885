// The stand-alone steps of LTX generation: the request checks and defaults, the grid, the road
// by mode, the schedule, the noise, the sampler step, the anchor, and the MP4 written by ffmpeg
// from a private folder with an output path that is never an option or a protocol.
#include "vek-models/ltx/detail/ltx_steps.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fakes/scoped_env.hpp"
#include "vek-array/ops.hpp"
#include "vek-models/ltx/ltx.hpp"
#include "vek-models/ltx/testing/mp4_probe.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
namespace probe = vek::backend::testing;
using namespace vek::backend;
using vek::records::GenerateVideoRequest;
using vek::records::VideoMode;
using vek::testing::ScopedEnv;

namespace {

using vek::backend::testing::host;

// Folds both outcomes into one string, so a single comparison covers acceptance and the exact
// refusal text.
std::string failure(const vek::inference::InferenceResult<LtxVideoSettings>& r) {
  return r ? "accepted" : r.error().text();
}

// The size check is an ASSERT, which returns from this helper before the loop could index past the
// shorter vector. A tolerance of 0 demands exact equality.
void expect_values(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Owns a fresh folder under /tmp for the length of a scope; the destructor removes it with
// everything inside, so a test may leave files of its own there.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/ltx-steps-XXXXXX";
    // mkdtemp replaces the X's in the array itself and returns a pointer into it, so the name has
    // to be copied into path_ before the array goes out of scope.
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- the request ----

TEST(LtxRequest, DefaultsAndTheAudioGuidance) {
  GenerateVideoRequest r;
  r.prompt = "waves";
  auto s = resolve_ltx_request(r);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((std::tuple{s->width, s->height, s->num_frames, s->steps, s->fps, s->seed, s->output_path}),
            (std::tuple{768u, 512u, 41u, 20u, 24u, uint64_t{42}, std::string("output.mp4")}));
  EXPECT_EQ((std::pair{s->guidance, s->audio_guidance}), (std::pair{3.0f, 3.0f}));
  // Without a value of its own, the audio guidance is the video guidance capped at 3: 5 gives 3, 2
  // stays 2, and NaN also ends at 3 instead of spreading.
  for (auto [g, want] : {std::pair{5.0f, 3.0f}, {2.0f, 2.0f}, {NAN, 3.0f}}) {
    r.guidance = g;
    EXPECT_EQ(resolve_ltx_request(r)->audio_guidance, want) << g;
  }
  // An explicit audio guidance is taken as given; the cap of 3 applies to the derived value alone.
  r.audio_guidance = 7.0f;
  EXPECT_EQ(resolve_ltx_request(r)->audio_guidance, 7.0f);
}

TEST(LtxRequest, WhatThePipelineCannotRenderIsRefused) {
  // Each case changes one thing on an otherwise valid request, so the message can come from that
  // change only. The setters capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*set)(GenerateVideoRequest&);
    std::string text;
  };
  const std::string f = "inference failed: ";
  const std::vector<Case> cases = {
      {"retake alone", [](GenerateVideoRequest& r) { r.retake_end_frame = 3; },
       f + "retake_start_frame and retake_end_frame must be set together"},
      {"narrow", [](GenerateVideoRequest& r) { r.width = 31; }, f + "video width 31 is below the minimum of 32 pixels"},
      {"flat", [](GenerateVideoRequest& r) { r.height = 0; }, f + "video height 0 is below the minimum of 32 pixels"},
      {"huge", [](GenerateVideoRequest& r) { r.width = 1u << 31; },
       f + "video width 2147483648 is above the maximum of 8192 pixels"},
      {"no frame", [](GenerateVideoRequest& r) { r.num_frames = 0; }, f + "num_frames must be at least 1"},
      {"endless", [](GenerateVideoRequest& r) { r.num_frames = 4105; },
       f + "num_frames 4105 is above the maximum of 4097"},
      {"still", [](GenerateVideoRequest& r) { r.fps = 0; }, f + "fps must be at least 1"},
      {"no step", [](GenerateVideoRequest& r) { r.steps = 0; }, f + "steps must be at least 1"},
      {"no audio", [](GenerateVideoRequest& r) { r.num_frames = 1, r.fps = 60; },
       f + "1 frames at 60 fps are too short for one audio frame (1/25 s)"},
  };
  for (const auto& c : cases) {
    GenerateVideoRequest r;
    r.prompt = "p";
    c.set(r);
    EXPECT_EQ(failure(resolve_ltx_request(r)), c.text) << c.name;
  }
  // Sizes within each side's limits whose clip would not fit the working memory a generation
  // may use: the longest clip at the largest sides, and one near the bound; the default fits.
  GenerateVideoRequest edge;
  // The estimate is 96 bytes per pixel and frame: 8192 * 8192 * 4097 * 96 bytes is 24582 GiB. Each
  // side and the frame count sit exactly at their own limits, so it is the memory bound that
  // refuses.
  edge.width = 8192, edge.height = 8192, edge.num_frames = 4097, edge.fps = 1, edge.steps = 1;
  EXPECT_EQ(failure(resolve_ltx_request(edge)),
            f + "video 8192 x 8192 of 4097 frames would need about 24582.0 GiB of working memory, more than the 16.0 GiB "
                "a generation may use");
  // 1920 * 1088 * 121 * 96 bytes is about 22.6 GiB, still over the bound of 16 although every
  // single value is moderate.
  edge.width = 1920, edge.height = 1088, edge.num_frames = 121;
  EXPECT_EQ(failure(resolve_ltx_request(edge)),
            f + "video 1920 x 1088 of 121 frames would need about 22.6 GiB of working memory, more than the 16.0 GiB "
                "a generation may use");
  // The longest clip passes at the smallest sides: 32 * 32 * 4097 * 96 bytes is 384 MiB. The frame
  // limit is therefore inclusive.
  edge.width = 32, edge.height = 32, edge.num_frames = 4097;
  EXPECT_EQ(failure(resolve_ltx_request(edge)), "accepted");
  GenerateVideoRequest plain;
  plain.prompt = "p";
  EXPECT_EQ(failure(resolve_ltx_request(plain)), "accepted");
  EXPECT_TRUE(ltx_check_request(plain).has_value());
  EXPECT_TRUE(ltx_check_request(edge).has_value());
  edge.width = 8192, edge.height = 8192;
  ASSERT_FALSE(ltx_check_request(edge).has_value());
  // The check alone carries the bare message, while the resolved request's error text puts
  // "inference failed: " in front; cutting the prefix off shows that both give the same reason.
  EXPECT_EQ(ltx_check_request(edge).error().message(), failure(resolve_ltx_request(edge)).substr(f.size()));
  EXPECT_EQ(ltx_working_bytes(768, 512, 41), uint64_t{41} * 512 * 768 * 96);
}

TEST(LtxRequest, TheRoadFollowsTheMode) {
  const std::string retake =
      "mode retake not implemented on backend native-mlx-ltx: accepted on the request surface but not yet wired; "
      "retake requires partial-frame-range masked diffusion on VAE-encoded input latents";
  const std::string extend =
      "mode extend not implemented on backend native-mlx-ltx: accepted on the request surface but not yet wired; "
      "video extension requires VAE-encoding the input clip and splicing its latents into the denoising schedule";
  // Maps the three outcomes to text: the error, the path of the reference image, or "<t2v>" when
  // the request is accepted without an image.
  auto road = [](GenerateVideoRequest r) {
    auto got = ltx_reference_image(r);
    if (!got) return got.error().text();
    return got->value_or("<t2v>");
  };
  GenerateVideoRequest r;
  EXPECT_EQ(road(r), "<t2v>");
  r.image_path = "a.png";
  EXPECT_EQ(road(r), "a.png");
  // An explicit mode wins over what the fields suggest: the image path is still set here, yet both
  // modes ignore it.
  for (VideoMode m : {VideoMode::t2v, VideoMode::audio_video}) {
    r.mode = m;
    EXPECT_EQ(road(r), "<t2v>");
  }
  r.mode = VideoMode::i2v;
  EXPECT_EQ(road(r), "a.png");
  // With the mode left at i2v, the missing path is an error and not a silent fall back to
  // text-to-video.
  r.image_path.reset();
  EXPECT_EQ(road(r), "inference failed: i2v mode requires image_path");
  r.mode = VideoMode::extend;
  EXPECT_EQ(road(r), extend);
  r.mode = VideoMode::retake;
  EXPECT_EQ(road(r), retake);
  // With no mode, the fields decide. A video path alone means extend; a retake frame next to it
  // turns the same request into a retake, so the retake fields are weighed first.
  r.mode.reset();
  r.video_path = "in.mp4";
  EXPECT_EQ(road(r), extend);
  r.retake_end_frame = 4;
  EXPECT_EQ(road(r), retake);
}

// ---- grid and schedule ----

TEST(LtxGrid, SizesRoundDownToWholeLatents) {
  // A latent covers 32 x 32 pixels, and the frames follow 8k + 1: 41 frames give (41 - 1) / 8 + 1
  // = 6 latent frames, with 512 / 32 = 16 rows and 768 / 32 = 24 columns, so 6 * 16 * 24 = 2304
  // tokens.
  LtxLatentGrid d = ltx_latent_grid(768, 512, 41);
  EXPECT_EQ((std::tuple{d.t, d.h, d.w, d.tokens(), d.frames}), (std::tuple{6, 16, 24, int64_t{2304}, 41}));
  // Sizes off the grid shrink: 770 to 768, 500 to 15 * 32 = 480, and 40 frames to 4 * 8 + 1 = 33.
  // One latent frame then holds 15 * 24 = 360 tokens.
  LtxLatentGrid a = ltx_latent_grid(770, 500, 40);
  EXPECT_EQ((std::tuple{a.width, a.height, a.frames, a.t, a.frame_tokens()}), (std::tuple{768, 480, 33, 5, int64_t{360}}));
  EXPECT_EQ(ltx_latent_grid(32, 32, 1).tokens(), 1);
  // Audio runs at 25 latent frames a second, rounded to the nearest: 41 / 24 * 25 = 42.7 gives 43,
  // and 41 / 30 * 25 = 34.2 gives 34.
  EXPECT_EQ(ltx_audio_frames(41, 24), 43);
  EXPECT_EQ(ltx_audio_frames(41, 30), 34);
  EXPECT_EQ(ltx_audio_frames(40, 24), 42);  // from the asked frames, not the grid's 33
}

TEST(LtxSchedule, ShiftedByTheTokenCountAndStretched) {
  // A schedule of n steps has n + 1 sigmas, since each step goes from one to the next. It starts
  // at 1, ends at 0, and is stretched so that the last sigma before the 0 is 0.1.
  expect_values(ltx_sigma_schedule(20, 2304),
                {1,        0.986102, 0.971068, 0.954753, 0.936987, 0.917565, 0.896247, 0.872739, 0.846686, 0.817651,
                 0.785092, 0.748324, 0.706476, 0.658417, 0.602652, 0.537167, 0.459178, 0.364726, 0.247982, 0.1, 0},
                2e-6f);
  expect_values(ltx_sigma_schedule(4, 2304), {1, 0.839702f, 0.582102f, 0.1f, 0}, 2e-6f);
  expect_values(ltx_sigma_schedule(2, 2304), {1, 0.1f, 0}, 1e-6f);
  // With a single step the only nonzero sigma is also the first, so it stays at 1 and is not
  // pulled to 0.1.
  expect_values(ltx_sigma_schedule(1, 2304), {1, 0}, 0);
  const std::vector<float> distilled = {1.0f, 0.99375f, 0.9875f, 0.98125f, 0.975f, 0.909375f, 0.725f, 0.421875f, 0.0f};
  // Eight steps select a fixed table, the same for 2304 tokens as for 12; the four steps below
  // show another count going to the computed schedule.
  EXPECT_EQ(ltx_sigmas(8, 2304), distilled);
  EXPECT_EQ(ltx_sigmas(8, 12), distilled);
  EXPECT_EQ(ltx_sigmas(4, 2304), ltx_sigma_schedule(4, 2304));
}

// ---- the sampler ----

TEST(LtxSampler, NoiseDependsOnTheSeedOnly) {
  ar::Array a = ltx_seeded_noise({1, 64, 32}, 5);
  EXPECT_EQ(a.dtype(), ar::Dtype::bfloat16);
  (void)ltx_seeded_noise({3}, 9);  // whatever the thread drew before
  std::vector<float> first = host(a), again = host(ltx_seeded_noise({1, 64, 32}, 5));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, host(ltx_seeded_noise({1, 64, 32}, 6)));
  double sum = 0, squares = 0;
  for (float v : first) sum += v, squares += double{v} * v;
  // There are 2048 samples, so the mean of unit normal noise strays by about 0.022 and its
  // variance by about 0.031. Both tolerances are more than four times that, and the fixed seed
  // makes the outcome repeatable.
  const double n = static_cast<double>(first.size());
  EXPECT_NEAR(sum / n, 0.0, 0.1);
  EXPECT_NEAR(squares / n, 1.0, 0.15);
  // The largest seed wraps: its successor is 0, as the audio latent's seed.
  EXPECT_EQ(host(ltx_seeded_noise({4}, UINT64_MAX + uint64_t{1})), host(ltx_seeded_noise({4}, 0)));
}

TEST(LtxSampler, EulerStepAndTheAnchor) {
  const std::vector<float> sigmas = {1.0f, 0.5f, 0.0f};
  ar::Array x = ar::Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 2, 2});
  ar::Array v = ar::Array::from_vector(std::vector<float>{2, 2, -2, 4}, {1, 2, 2});
  // A step adds (next sigma - sigma) * v, here -0.5 * v: 1 - 1 = 0, 2 - 1 = 1, 3 + 1 = 4 and 4 - 2
  // = 2.
  expect_values(host(ltx_euler_step(sigmas, v, 0, x)), {0, 1, 4, 2}, 0);
  expect_values(host(ltx_euler_step(sigmas, v, 2, x)), {1, 2, 3, 4}, 0);  // past the end: to 0 from 0
  // Index 2 is the last sigma and still valid; index 3 has no sigma to start from and yields an
  // array that is not ok.
  EXPECT_FALSE(ltx_euler_step(sigmas, v, 3, x).ok());

  ar::Array latent = ar::Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 3, 2});
  ar::Array anchor = ar::Array::from_vector(std::vector<float>{-1, -2}, {1, 1, 2});
  // The anchor overwrites the leading tokens, here the one token of the first frame, and leaves
  // the rest of the latent as it was.
  ar::Array anchored = apply_ltx_i2v_anchor(latent, anchor, 1);
  EXPECT_EQ(anchored.shape(), (ar::Shape{1, 3, 2}));
  expect_values(host(anchored), {-1, -2, 3, 4, 5, 6}, 0);
  // Of four tokens the first two belong to the anchored frame and get timestep 0, meaning already
  // clean; the others keep the current sigma.
  expect_values(host(ltx_i2v_timestep(0.75f, 4, 2)), {0, 0, 0.75f, 0.75f}, 0);
}

// ---- the MP4 ----

ar::Array gradient_frames(int64_t f, int64_t h, int64_t w) {
  std::vector<float> v(static_cast<size_t>(f * h * w * 3));
  // Values run from 0 to 96 / 96 = 1. A period of 97 does not divide the row lengths used here, so
  // neighbouring rows differ.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) / 96.0f;
  v[0] = NAN, v[1] = -3.0f, v[2] = 7.0f;  // clamped and zeroed, never a failure
  return ar::Array::from_vector(std::move(v), {1, f, h, w, 3});
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Keeps two folders apart: TMPDIR points into tmp_, where leftovers of the encoder can be counted,
// while work_ is the current folder against which relative output names resolve.
class LtxEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "tmp");
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
  }
  // The old folder is restored here, before the members are destroyed, so that work_ is not
  // deleted while it is still the current folder.
  void TearDown() override { fs::current_path(old_cwd_); }
  TempFolder tmp_, work_;
  // Its initialiser reads tmp_, so it has to be declared after it; members are initialised in
  // declaration order.
  ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").c_str()};
  fs::path old_cwd_;
};

TEST_F(LtxEncode, FramesBecomeAnH264FileAtAnyPath) {
  // Relative names that ffmpeg would otherwise take for an option or a protocol.
  for (const std::string out : {"-clip.mp4", "pipe:1.mp4", "plain.mp4"}) {
    ASSERT_TRUE(encode_ltx_frames(gradient_frames(9, 32, 64), 12, out)) << out;
    // The probe gets the path under work_, which starts with a slash, so ffprobe cannot mistake
    // the odd names either.
    auto streams = probe::probe_streams(work_.path() / out);
    auto video = probe::probed(streams, "video");
    ASSERT_TRUE(video) << out;
    EXPECT_EQ((std::tuple{video->codec, video->width, video->height, video->frames}),
              (std::tuple{std::string("h264"), int64_t{64}, int64_t{32}, int64_t{9}}))
        << out;
    EXPECT_NEAR(video->duration, 9.0 / 12.0, 0.01);
  }
  EXPECT_EQ(entries(tmp_.path() / "tmp"), 0u);  // the frames folder is gone
}

TEST_F(LtxEncode, FfmpegFailuresLeaveNoFramesBehind) {
  // The output's parent folder does not exist and is not created for the caller, so ffmpeg itself
  // fails and its message is passed on.
  auto missing_parent = encode_ltx_frames(gradient_frames(1, 32, 32), 24, "no/such/folder/out.mp4");
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().text().starts_with("inference failed: ffmpeg failed: ")) << missing_parent.error().text();
  EXPECT_FALSE(fs::exists("no"));
  {
    // The work folder holds no ffmpeg, so the program cannot be started at all. That case has its
    // own message, apart from the one for an ffmpeg that ran and failed.
    ScopedEnv path("PATH", work_.path().c_str());
    auto absent = encode_ltx_frames(gradient_frames(1, 32, 32), 24, "out.mp4");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(),
              "inference failed: ffmpeg not found or failed to execute: No such file or directory. Install ffmpeg to "
              "encode video output.");
  }
  EXPECT_EQ(entries(tmp_.path() / "tmp"), 0u);
}

TEST_F(LtxEncode, TheFramesFolderIsPrivate) {
  // A stand-in ffmpeg notes the mode of the folder its input lies in, then fails.
  const fs::path bin = work_.path() / "bin";
  fs::create_directories(bin);
  const fs::path script = bin / "ffmpeg";
  // The script picks out the input argument by its file: prefix and frames.raw ending, and writes
  // its notes beside itself through $0, so they outlive the frames folder.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in file:*frames.raw) "
                           "stat -c %a \"$(dirname \"${a#file:}\")\" > \"$0.mode\"; "
                           "wc -c < \"${a#file:}\" > \"$0.size\";; esac; done\necho broken >&2\nexit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  // The system folders stay on the PATH because the script calls stat, dirname and wc; bin comes
  // first, so its ffmpeg is the one found.
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  auto r = encode_ltx_frames(gradient_frames(2, 32, 32), 24, "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "inference failed: ffmpeg failed: broken\n");
  std::string mode, size;
  std::ifstream(bin / "ffmpeg.mode") >> mode;
  std::ifstream(bin / "ffmpeg.size") >> size;
  EXPECT_EQ(mode, "700");
  // One byte per channel: 2 * 32 * 32 * 3 = 6144. The raw file is already complete when ffmpeg
  // starts.
  EXPECT_EQ(size, std::to_string(2 * 32 * 32 * 3));
  EXPECT_EQ(entries(tmp_.path() / "tmp"), 0u);
}

}  // namespace
