// The stand-alone steps of LTX video generation: the request checks, the grid, the road by
// mode, the sampler's schedule, noise, step and anchor, and the MP4 encode through ffmpeg.
#include "vek-models/ltx/detail/ltx_steps.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/process.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/common/detail/native_frame.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/ltx/detail/ltx_errors.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace fs = std::filesystem;
namespace le = ltx_errors;
using records::VideoMode;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_ltx";
constexpr uint32_t kSpatial = 32;    // pixels per latent row or column
constexpr uint32_t kTemporal = 8;    // frames per latent frame after the first
constexpr uint32_t kMaxSide = 8192;  // keeps every token count far inside 64-bit arithmetic
constexpr uint32_t kMaxFrames = 4097;

// Accepts 32 to 8192 inclusive. A side of 31 would divide down to zero latent cells.
InferenceResult<void> check_side(std::string_view side, uint32_t v) {
  if (v < kSpatial) return le::failed(le::size_too_small(side, v, kSpatial));
  if (v > kMaxSide) return le::failed(le::size_too_large(side, v, kMaxSide));
  return {};
}

// The order carries meaning: the sides and frame count are bounded before the memory estimate
// casts them to signed integers, and a zero fps is refused before the audio length divides by it.
// The first problem found is the one returned.
InferenceResult<void> check_renderable(const LtxVideoSettings& s) {
  if (auto c = check_side("width", s.width); !c) return c;
  if (auto c = check_side("height", s.height); !c) return c;
  if (s.num_frames == 0) return le::failed(std::string(le::zero_frames));
  if (s.num_frames > kMaxFrames) return le::failed(le::too_many_frames(s.num_frames, kMaxFrames));
  if (s.fps == 0) return le::failed(std::string(le::zero_fps));
  if (s.steps == 0) return le::failed(std::string(le::zero_steps));
  // A very short clip can round to no audio at all: 1 frame at 60 fps is 0.42 of an audio frame
  // and is refused, while 1 frame at 24 fps gives 1.04 and passes.
  if (ltx_audio_frames(s.num_frames, s.fps) < 1) return le::failed(le::no_audio_frame(s.num_frames, s.fps));
  if (const uint64_t need = ltx_working_bytes(s.width, s.height, s.num_frames); need > kMaxGenerationBytes) {
    return le::failed(flux_errors::too_much_memory(
        fmt::format("video {} x {} of {} frames", s.width, s.height, s.num_frames), need, kMaxGenerationBytes));
  }
  return {};
}

// ffmpeg reads an argument with a scheme ("pipe:", "http:") as a protocol and one with a
// leading "-" as an option; under the "file:" scheme every path names a plain file.
std::string ffmpeg_file(const std::string& path) { return "file:" + path; }

}  // namespace

// Fills in defaults after the request's own validation and then checks the completed settings, so
// defaults combined with given values pass through the same limits.
InferenceResult<LtxVideoSettings> resolve_ltx_request(const records::GenerateVideoRequest& r) {
  if (auto problem = r.validate()) return le::failed(std::move(*problem));
  LtxVideoSettings s;
  s.prompt = r.prompt;
  s.width = r.width.value_or(768);
  s.height = r.height.value_or(512);
  s.num_frames = r.num_frames.value_or(41);
  s.steps = r.steps.value_or(20);
  s.guidance = r.guidance.value_or(3.0f);
  // Unless given, audio guidance follows the video guidance up to 3: 2 stays 2, 5 becomes 3. NaN
  // is handled apart because std::min(NaN, 3) would return the NaN.
  s.audio_guidance = r.audio_guidance.value_or(std::isnan(s.guidance) ? 3.0f : std::min(s.guidance, 3.0f));
  s.seed = r.seed.value_or(42);
  s.fps = r.fps.value_or(24);
  s.output_path = r.output_path.value_or("output.mp4");
  if (auto c = check_renderable(s); !c) return std::unexpected(c.error());
  return s;
}

// Takes the larger of the decoding and transformer estimates, not their sum. At 768 x 512 and 41
// frames there are 16,121,856 pixels, and 3·8·4 = 96 bytes for each puts decoding near 1.55 GB.
uint64_t ltx_working_bytes(uint32_t width, uint32_t height, uint32_t frames) {
  constexpr uint64_t kFloat = 4, kHidden = 4096;
  const LtxLatentGrid g = ltx_latent_grid(width, height, frames);
  const uint64_t pixels = saturating_product({static_cast<uint64_t>(g.frames), static_cast<uint64_t>(g.height),
                                              static_cast<uint64_t>(g.width)});
  // The decoder's last stage: three maps of 128 channels at a quarter of each side, 8 values
  // a pixel each; the frames after it hold 3 floats a pixel three times over and the bytes.
  const uint64_t decode = std::max(saturating_product({pixels, 3 * 8, kFloat}), saturating_product({pixels, 39}));
  // Comes to 8·4096·4 = 131,072 bytes per latent token.
  const uint64_t transformer = saturating_product({static_cast<uint64_t>(g.tokens()), 8 * kHidden, kFloat});
  return std::max(decode, transformer);
}

// Rounds down to what the latent grid can hold and reports the size that will really come out. 800
// x 500 becomes 25 x 15 cells, or 800 x 480 pixels; 48 frames become 6 latent frames, or 41
// frames.
LtxLatentGrid ltx_latent_grid(uint32_t width, uint32_t height, uint32_t frames) {
  LtxLatentGrid g;
  // Signed arithmetic keeps a frame count of 0 harmless: (0 - 1) / 8 truncates to 0, giving one
  // latent frame, where unsigned subtraction would wrap.
  const auto W = static_cast<int32_t>(width), H = static_cast<int32_t>(height), F = static_cast<int32_t>(frames);
  g.h = H / static_cast<int32_t>(kSpatial);
  g.w = W / static_cast<int32_t>(kSpatial);
  g.t = (F - 1) / static_cast<int32_t>(kTemporal) + 1;
  g.height = g.h * static_cast<int32_t>(kSpatial);
  g.width = g.w * static_cast<int32_t>(kSpatial);
  g.frames = static_cast<int32_t>(kTemporal) * ((F - 1) / static_cast<int32_t>(kTemporal)) + 1;
  return g;
}

// Counts 25 audio frames per second of video, rounded to the nearest: 41 frames at 24 fps are
// 42.7, so 43.
int32_t ltx_audio_frames(uint32_t frames, uint32_t fps) {
  const float a = static_cast<float>(frames) / static_cast<float>(fps) * 25.0f;
  const float r = std::round(a);
  // Casting a float outside the int32 range is undefined, so the bound is tested first. Written as
  // a negation, it also sends the NaN of 0/0 to INT32_MAX.
  if (!(r < 2147483648.0f)) return INT32_MAX;  // a zero rate saturates
  return static_cast<int32_t>(r);
}

// An explicit mode decides alone; without one the mode is inferred from the fields present. An
// empty optional means there is no reference image, and t2v and audio_video return that even when
// the request carries an image path.
InferenceResult<std::optional<std::string>> ltx_reference_image(const records::GenerateVideoRequest& r) {
  const bool retake_frame = r.retake_start_frame || r.retake_end_frame;
  if (r.mode) {
    switch (*r.mode) {
      case VideoMode::i2v:
        if (!r.image_path) return le::failed(std::string(le::i2v_requires_image));
        return r.image_path;
      case VideoMode::extend: return le::not_implemented("extend", le::extend_detail);
      case VideoMode::retake: return le::not_implemented("retake", le::retake_detail);
      case VideoMode::t2v:
      case VideoMode::audio_video: return std::optional<std::string>{};
    }
  }
  // Must come before the extend test, since both have a video path and the frame bounds are what
  // tell them apart. Bounds without a video are ignored here.
  if (r.video_path && retake_frame) return le::not_implemented("retake", le::retake_detail);
  if (r.video_path) return le::not_implemented("extend", le::extend_detail);
  return r.image_path;
}

// Returns n + 1 noise levels falling from 1 to 0. n must be at least 1, since n = 0 would divide 0
// by 0; check_renderable refuses zero steps for requests.
std::vector<float> ltx_sigma_schedule(uint32_t n, uint64_t tokens) {
  std::vector<float> s(n + 1);
  const float nf = static_cast<float>(n);
  for (uint32_t i = 0; i <= n; ++i) s[i] = 1.0f - static_cast<float>(i) / nf;
  // More tokens give a larger c and hold the levels high for longer. With 2304 tokens c is about
  // 4.09, and a level of 0.5 rises to about 0.80. A level of 1 stays 1, and the final 0 is skipped
  // because of the 1/v.
  const float c = std::exp(static_cast<float>(tokens) * 0.0003580729f + 0.5833334f);
  for (float& v : s)
    if (v != 0.0f) v = c / (c + (1.0f / v - 1.0f));
  float last = 0.0f;
  for (float v : s)
    if (v != 0.0f) last = v;
  // Stretches the curve so its last nonzero level lands on 0.1, because 1 - (1 - last)/k is then 1
  // - 0.9. It runs after the shift, which would otherwise move that end point. With n = 1 the last
  // nonzero level is 1, k is 0 and the division is skipped.
  const float k = (1.0f - last) / 0.9f;
  if (k != 0.0f)
    for (float& v : s)
      if (v != 0.0f) v = 1.0f - (1.0f - v) / k;
  return s;
}

std::vector<float> ltx_sigmas(uint32_t steps, uint64_t tokens) {
  // Eight steps use this fixed list of nine levels and ignore the token count.
  if (steps == 8) return {1.0f, 0.99375f, 0.9875f, 0.98125f, 0.975f, 0.909375f, 0.725f, 0.421875f, 0.0f};
  return ltx_sigma_schedule(steps, tokens);
}

Array ltx_seeded_noise(const ar::Shape& shape, uint64_t seed) {
  // Reseeding just before the draw makes equal shapes and seeds give equal noise, whatever was
  // drawn earlier. The draw is made in float32 and rounded to bfloat16 afterwards.
  ar::random::seed(seed);
  return ar::astype(ar::random::normal(shape, ar::Dtype::float32, 0.0f, 1.0f), ar::Dtype::bfloat16);
}

// Moves x along the velocity v by the change in noise level, which is negative on a falling
// schedule: from 1.0 to 0.99375 the factor is -0.00625. Past the end of the list the next level
// counts as 0.
Array ltx_euler_step(const std::vector<float>& sigmas, const Array& v, size_t i, const Array& x) {
  if (i >= sigmas.size())
    return Array::failed(Error(fmt::format("[ltx_euler_step] step {} is past the {} sigmas", i, sigmas.size())));
  const float next = i + 1 < sigmas.size() ? sigmas[i + 1] : 0.0f;
  return x + v * Array(next - sigmas[i]);
}

// Puts the reference image's tokens back over the first n0 on axis 1. The anchor must hold exactly
// n0 tokens, or the sequence changes length.
Array apply_ltx_i2v_anchor(const Array& x, const Array& anchor, int64_t n0) {
  return ar::concatenate({anchor, ar::slice_axis(x, 1, n0, x.dim(1))}, 1);
}

Array ltx_i2v_timestep(float sigma, int64_t tokens, int64_t n0) {
  std::vector<float> t(static_cast<size_t>(tokens), sigma);
  for (int64_t i = 0; i < n0 && i < tokens; ++i) t[static_cast<size_t>(i)] = 0.0f;
  return Array::from_vector(std::move(t), {1, tokens});
}

InferenceResult<void> encode_ltx_frames(const Array& frames, uint32_t fps, const std::string& output_path) {
  if (frames.ndim() != 5) return le::failed(le::bad_rank("the decoded frames", 5, frames.ndim()));
  const int64_t F = frames.dim(1), H = frames.dim(2), W = frames.dim(3);
  // Scales 0..1 to 0..255 and converts to float32 to match the float vector being read. An error
  // carried by the frames array comes out here.
  auto values = ar::astype(frames * Array(255.0f), ar::Dtype::float32).to_vector<float>();
  if (!values) return le::failed(values.error());
  // The folder object must stay in scope until ffmpeg has finished, because the raw file it reads
  // lives there.
  auto folder = file::PrivateTempDir::create("ltx_frames_");
  if (!folder) return le::failed(Error(le::mkdir(folder.error().message()), ErrorKind::io));
  const fs::path raw = folder->path() / "frames.raw";
  // The frames are converted as one tall picture, F·H rows of W pixels, which is the back-to-back
  // order ffmpeg expects of raw video.
  const std::vector<uint8_t> bytes = flux_pixels_u8(*values, F * H, W);
  if (auto w = file::write_all(raw, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !w)
    return le::failed(w.error(), le::write_frames(w.error().message));
  // Raw video has no header, so the pixel format, size and rate must stand before -i, where they
  // describe the input; the same flags after it apply to the output. -y overwrites an existing
  // file without asking.
  const std::vector<std::string> args = {"-y",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-s",
                                         fmt::format("{}x{}", W, H),
                                         "-r",
                                         std::to_string(fps),
                                         "-i",
                                         ffmpeg_file(raw.string()),
                                         "-c:v",
                                         "libx264",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-frames:v",
                                         std::to_string(F),
                                         ffmpeg_file(output_path)};
  auto run = process::run_captured("ffmpeg", args);
  // Not being able to start ffmpeg and ffmpeg ending with a failure are reported apart; the second
  // carries its error output, made valid UTF-8 first because a program may print any bytes.
  if (!run) return le::failed(run.error(), le::ffmpeg_spawn(run.error().message));
  if (!run->exit.success()) return le::failed(le::ffmpeg_failed(utf8::lossy(run->err)));
  log::write(log::Level::info, kTarget, {{"path", output_path}, {"frames", std::to_string(F)}},
             "MP4 encoded successfully");
  return {};
}

}  // namespace vek::backend
