// The steps of LTX video generation that stand alone: the request resolved and checked, the
// latent grid, the choice of road by mode, the sigma schedule, the seeded noise, the Euler step,
// the first-frame anchor and the MP4 encode of decoded frames. generate_ltx_video runs them in a
// row with the models; the tests call them one by one. Plain functions, safe on any thread
// (ltx_seeded_noise changes the calling thread's random key only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/media.hpp"
#include "vek-array/array.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// A request with its defaults resolved (768 × 512, 41 frames, 20 steps, guidance 3.0, audio
// guidance min(guidance, 3.0), seed 42, 24 fps, "output.mp4").
struct LtxVideoSettings {
  std::string prompt;
  uint32_t width = 768, height = 512, num_frames = 41, steps = 20;
  float guidance = 3.0f, audio_guidance = 3.0f;
  uint64_t seed = 42;
  uint32_t fps = 24;
  std::string output_path = "output.mp4";
};

// The request's own consistency check first (its message unchanged), then the defaults, then
// what the pipeline can render: sides of 32 to 8192 pixels, 1 to 4097 frames, at least 1 fps,
// at least one step, at least one audio frame, and a working memory (ltx_working_bytes) within
// kMaxGenerationBytes. Nothing else of the request is read.
inference::InferenceResult<LtxVideoSettings> resolve_ltx_request(const records::GenerateVideoRequest& request);

// The working memory an LTX render of width × height × frames holds at once, at least
// (saturating): the video decoder's last stage and the frames over the whole clip, or the
// transformer's activations over its tokens.
uint64_t ltx_working_bytes(uint32_t width, uint32_t height, uint32_t frames);

// The latent grid of a pixel size: t = (F − 1) / 8 + 1 frames, h = H / 32 rows, w = W / 32
// columns, and the pixel sizes they give back (32h, 32w, 8(t − 1) + 1).
struct LtxLatentGrid {
  int32_t t = 0, h = 0, w = 0;
  int32_t height = 0, width = 0, frames = 0;
  int64_t tokens() const { return int64_t{t} * h * w; }
  int64_t frame_tokens() const { return int64_t{h} * w; }
};
LtxLatentGrid ltx_latent_grid(uint32_t width, uint32_t height, uint32_t frames);

// Audio latent frames for F video frames at fps: F / fps seconds at 25 frames a second, rounded
// half away from zero (the requested F, not the grid's).
int32_t ltx_audio_frames(uint32_t frames, uint32_t fps);

// The road of a request by its mode: the reference image of image-to-video, none for
// text-to-video ("t2v" and "audio_video" never read image_path); "i2v mode requires image_path";
// "extend" and "retake", asked for or implied by video_path, refused as not implemented.
inference::InferenceResult<std::optional<std::string>> ltx_reference_image(const records::GenerateVideoRequest& request);

// n + 1 values from 1 down to 0, shifted by the token count N and stretched so that the last
// non-zero value is 0.1. n must be at least 1.
std::vector<float> ltx_sigma_schedule(uint32_t steps, uint64_t tokens);
// The distilled table for 8 steps, the schedule otherwise.
std::vector<float> ltx_sigmas(uint32_t steps, uint64_t tokens);

// A standard normal draw as bfloat16, from the calling thread's key after seeding it with
// `seed` (the key is split: one half stays the thread's, the other draws).
array::Array ltx_seeded_noise(const array::Shape& shape, uint64_t seed);

// x + v · (sigmas[i + 1] − sigmas[i]), sigmas[i + 1] taken as 0 past the end.
array::Array ltx_euler_step(const std::vector<float>& sigmas, const array::Array& velocity, size_t i,
                            const array::Array& latent);

// The first n0 tokens of latent [1, N, C] replaced by anchor [1, n0, C].
array::Array apply_ltx_i2v_anchor(const array::Array& latent, const array::Array& anchor, int64_t n0);

// The per-token timestep of image-to-video: float32 [1, N], 0 for the first n0 tokens, σ for
// the others.
array::Array ltx_i2v_timestep(float sigma, int64_t tokens, int64_t n0);

// Writes decoded frames (float32 [1, F, H, W, 3] in [0, 1]) as an H.264 MP4 at `output_path`
// with ffmpeg at `fps`. The raw frames pass through a private temporary folder (mode 0700),
// removed once ffmpeg has ended; the output path is handed over so that ffmpeg never reads it
// as an option or a protocol. A missing parent folder of the output is not created.
inference::InferenceResult<void> encode_ltx_frames(const array::Array& frames, uint32_t fps,
                                                   const std::string& output_path);

}  // namespace vek::backend
