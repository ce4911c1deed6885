// The rotary tables of the LTX transformer: physical token coordinates (seconds, pixels) mapped
// to [-1, 1] per axis, times geometric frequencies from π/2 to 10000·π/2.
#include "vek-models/ltx/detail/ltx_rope.hpp"

#include <algorithm>
#include <cmath>

#include "vek-array/ops.hpp"
#include "vek-models/ltx/detail/ltx_transformer_errors.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace errs = ltx_transformer_errors;
using ar::Array;

namespace {

constexpr float kHalfPi = 1.5707964f;
// Seconds from 0 to 20 map to -1 to 1, with 10 s at 0. Nothing clamps, so later times go past 1.
constexpr float kMaxTime = 20.0f;
constexpr float kMaxPixels = 2048.0f;
// The video VAE compresses time 8× and space 32×; an audio latent frame stands for 4 mel frames
// at a hop of 160 samples of 16 kHz audio.
constexpr int64_t kTimeStride = 8;
// Half of it, 16, is the offset from a cell's edge to its centre.
constexpr int64_t kPatch = 32;
constexpr int64_t kAudioStride = 4;
constexpr float kHopSeconds = 160.0f / 16000.0f;

// Each size is tested alone because two negative ones would multiply to a positive token count,
// and a single one would wrap to a huge size_t. Zero passes and gives tables without tokens.
inference::InferenceResult<void> check_grid(int64_t t, int64_t h, int64_t w) {
  for (int64_t v : {t, h, w}) {
    if (v < 0) return std::unexpected(inference::InferenceError::inference_failed(errs::negative_grid(v)));
  }
  return {};
}

// A failed table is an array that carries its error. This turns a failure in either half into an
// ordinary error result, so callers never store a broken pair.
inference::InferenceResult<LtxRopePair> checked(LtxRopePair pair) {
  for (const Array* a : {&pair.first, &pair.second}) {
    if (!a->ok()) return inference::failed(a->error());
  }
  return pair;
}

}  // namespace

std::vector<float> ltx_video_frame_times(int64_t frames, float fps) {
  std::vector<float> out;
  // The clamp matters because a negative count cast to size_t would ask for an enormous
  // reservation.
  out.reserve(static_cast<size_t>(std::max<int64_t>(frames, 0)));
  for (int64_t k = 0; k < frames; ++k) {
    // The first latent frame stands for one pixel frame and the later ones for eight. For k = 0
    // the bounds -7 and 1 clamp to 0 and 1, centre 0.5; k = 1 spans 1 to 9, centre 5; k = 2 spans
    // 9 to 17, centre 13. Dividing by fps gives seconds.
    const int64_t first = std::max<int64_t>(kTimeStride * k + 1 - kTimeStride, 0);
    const int64_t last = std::max<int64_t>(kTimeStride * (k + 1) + 1 - kTimeStride, 0);
    out.push_back((static_cast<float>(first) + static_cast<float>(last)) * 0.5f / fps);
  }
  return out;
}

std::vector<float> ltx_audio_frame_times(int64_t frames) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(frames, 0)));
  for (int64_t k = 0; k < frames; ++k) {
    // The same clamped spans with a stride of 4, in hops of 0.01 s: 0 to 1 gives 0.005 s, 1 to 5
    // gives 0.03 s, 5 to 9 gives 0.07 s.
    const int64_t first = std::max<int64_t>(kAudioStride * k + 1 - kAudioStride, 0);
    const int64_t last = std::max<int64_t>(kAudioStride * (k + 1) + 1 - kAudioStride, 0);
    out.push_back((static_cast<float>(first) * kHopSeconds + static_cast<float>(last) * kHopSeconds) * 0.5f);
  }
  return out;
}

// Takes one position list and one maximum per axis, and returns cosines and sines shaped {1,
// heads, tokens, head_width / 2}. Refusals come back as a failed array in both halves.
LtxRopePair ltx_rope_table(const std::vector<std::vector<float>>& positions, uint64_t heads, uint64_t head_width,
                           const std::vector<float>& maxima) {
  if (positions.size() != maxima.size() || positions.empty()) {
    Array bad = errs::failed_array(std::string(errs::axis_count_mismatch));
    return {bad, bad};
  }
  const auto n = static_cast<int64_t>(positions.size());
  const auto L = static_cast<int64_t>(positions[0].size());
  for (const auto& axis : positions) {
    if (static_cast<int64_t>(axis.size()) != L) {
      Array bad = errs::failed_array(std::string(errs::axis_count_mismatch));
      return {bad, bad};
    }
  }
  const auto D = static_cast<int64_t>(heads * head_width);
  // F is the number of frequencies per axis and pad the angles left over. Two heads of width 8
  // over three axes give D = 16, F = 2, half = 8 and pad = 2.
  const int64_t F = D / (2 * n), half = D / 2, pad = half - n * F;
  // An odd head width would break the reshape below: two heads of 3 have half = 3, but 2·(3/2) is
  // 2. F below 1 means there is no room for one frequency per axis.
  if (F < 1 || heads == 0 || head_width % 2 != 0) {
    Array bad = errs::failed_array(errs::rope_width(static_cast<uint64_t>(D), static_cast<uint64_t>(n)));
    return {bad, bad};
  }
  std::vector<float> freqs(static_cast<size_t>(F));
  // With a single frequency F - 1 is 0; the floor of 1 avoids 0/0 and leaves that frequency at
  // π/2.
  const auto divisor = static_cast<float>(std::max<int64_t>(F - 1, 1));
  for (int64_t k = 0; k < F; ++k) freqs[k] = kHalfPi * std::pow(10000.0f, static_cast<float>(k) / divisor);

  // The zero fill is what the pad entries keep: angle 0 has cosine 1 and sine 0, so those channels
  // are not rotated.
  std::vector<float> angles(static_cast<size_t>(L * half), 0.0f);
  std::vector<float> fractional(static_cast<size_t>(n));
  for (int64_t j = 0; j < L; ++j) {
    for (int64_t a = 0; a < n; ++a) fractional[a] = positions[a][j] / maxima[a] * 2.0f - 1.0f;
    float* row = angles.data() + j * half + pad;
    // The frequency is the outer index and the axis the inner one, so neighbouring entries belong
    // to different axes. The n·F entries after pad end exactly at the row's end.
    for (int64_t k = 0; k < F; ++k)
      for (int64_t a = 0; a < n; ++a) row[k * n + a] = fractional[a] * freqs[k];
  }
  Array table = Array::from_vector(std::move(angles), {1, L, half});
  // Cuts each token's row into consecutive runs, one per head, so heads receive different
  // frequencies. In the example above head 0 gets the two zeros and the first two axes at the
  // lowest frequency, and head 1 the rest.
  auto heads_first = [&](const Array& x) {
    return ar::transpose(ar::reshape(x, {1, L, static_cast<int64_t>(heads), static_cast<int64_t>(head_width / 2)}),
                         {0, 2, 1, 3});
  };
  return {heads_first(ar::cos(table)), heads_first(ar::sin(table))};
}

inference::InferenceResult<LtxRopeTables> build_ltx_rope_tables(int64_t t, int64_t h, int64_t w, int64_t audio_frames,
                                                                uint64_t video_heads, uint64_t video_head_dim,
                                                                uint64_t audio_heads, uint64_t audio_head_dim,
                                                                float fps) {
  if (auto ok = check_grid(t, h, w); !ok) return std::unexpected(ok.error());
  // The frame times divide by it: zero or a negative rate would give infinite angles.
  if (!(fps > 0.0f) || !std::isfinite(fps)) {
    // The negated comparison catches NaN too, which a plain fps <= 0 would let through.
    return std::unexpected(inference::InferenceError::inference_failed(errs::bad_frame_rate(fps)));
  }
  const std::vector<float> frame_times = ltx_video_frame_times(t, fps);
  // Tokens run over time first, then rows, then columns, so token (k, m, p) has index (k·h + m)·w
  // + p. The latents must be flattened in that order to match.
  const size_t N = static_cast<size_t>(t * h * w);
  std::vector<float> times, rows, cols;
  times.reserve(N);
  rows.reserve(N);
  cols.reserve(N);
  for (int64_t k = 0; k < t; ++k)
    for (int64_t m = 0; m < h; ++m)
      for (int64_t p = 0; p < w; ++p) {
        times.push_back(frame_times[k]);
        rows.push_back(static_cast<float>(kPatch * m + kPatch / 2));
        cols.push_back(static_cast<float>(kPatch * p + kPatch / 2));
      }
  LtxRopeTables out;
  auto video = checked(ltx_rope_table({times, rows, cols}, video_heads, video_head_dim, {kMaxTime, kMaxPixels, kMaxPixels}));
  if (!video) return std::unexpected(video.error());
  out.video = std::move(*video);
  // The cross-modal pair uses time alone and the audio head sizes, so that video and audio tokens
  // share one scale. It gives up the times vector, so it must stay after the three-axis call that
  // copies it.
  auto video_cross = checked(ltx_rope_table({std::move(times)}, audio_heads, audio_head_dim, {kMaxTime}));
  if (!video_cross) return std::unexpected(video_cross.error());
  out.video_cross = std::move(*video_cross);
  // Without audio frames both audio pairs stay empty, and users of the tables must test them.
  if (audio_frames > 0) {
    const std::vector<float> audio_times = ltx_audio_frame_times(audio_frames);
    auto audio = checked(ltx_rope_table({audio_times}, audio_heads, audio_head_dim, {kMaxTime}));
    if (!audio) return std::unexpected(audio.error());
    out.audio = std::move(*audio);
    // Same positions, sizes and maximum as the pair above, so the two hold equal values.
    auto audio_cross = checked(ltx_rope_table({audio_times}, audio_heads, audio_head_dim, {kMaxTime}));
    if (!audio_cross) return std::unexpected(audio_cross.error());
    out.audio_cross = std::move(*audio_cross);
  }
  return out;
}

}  // namespace vek::backend
